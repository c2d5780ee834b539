#pragma once
// The shell's plugins and the permission manifests of everything the shell
// itself answers.
//
// Manifests and their permission identifiers (a capability names them as
// "manifest:identifier"; "manifest:default" is the default set):
//   core        no permissions; default = core:event:default, core:app:default
//   core:event, core:app, dialog, fs, opener, updater: see their headers
//               (event.hpp and app_info.hpp for the first two).
// Only commands the shell really answers are listed: it has no menus, tray
// icons, images, path helpers, resources or window-management commands.
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/core/acl.hpp"
#include "shell/core/app.hpp"
#include "shell/core/plugins/scope_match.hpp"

namespace vt::shell::plugins {

// In registration order: opener, dialog, file system, updater (the core
// adds event and app itself, ahead of all others). `fs_folders`
// feeds the "$NAME" folders of the file-system scope values; the opener's
// and the file system's blocking calls run on the pool of `rt`.
std::vector<Plugin> default_plugins(Runtime& rt, PathVarsFn fs_folders);

// core, core:app, core:event, dialog, fs, opener, updater.
Manifests shell_manifests();

}  // namespace vt::shell::plugins
