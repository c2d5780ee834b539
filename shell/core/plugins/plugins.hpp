#pragma once
// The shell's plugins and the permission manifests of everything the shell
// itself answers.
//
// Manifests and their permission identifiers (a capability names them as
// "manifest:identifier"; "manifest:default" is the default set):
//   core        no permissions; default = core:event:default, core:app:default
//   core:event  allow-/deny- listen, unlisten, emit, emit-to
//               (event.listen, event.unlisten, event.emit, event.emit_to);
//               default = the four allows
//   core:app    allow-/deny- name, version, identifier, shell-version
//               (app.name, app.version, app.identifier, app.shell_version);
//               default = the four allows
//   dialog, fs, opener, updater: see their headers.
// Only commands the shell really answers are listed: it has no menus, tray
// icons, images, path helpers, resources or window-management commands.
#include <vector>

#include "shell/core/acl.hpp"
#include "shell/core/app.hpp"
#include "shell/core/plugins/scope_match.hpp"

namespace vt::shell::plugins {

// In registration order: opener, dialog, file system, updater. `fs_folders`
// feeds the "$NAME" folders of the file-system scope values.
std::vector<Plugin> default_plugins(PathVarsFn fs_folders);

// core, core:app, core:event, dialog, fs, opener, updater.
Manifests shell_manifests();

}  // namespace vt::shell::plugins
