#include "shell/core/plugins/plugins.hpp"

#include "shell/core/plugins/dialog.hpp"
#include "shell/core/plugins/file_system.hpp"
#include "shell/core/plugins/manifest_build.hpp"
#include "shell/core/plugins/opener.hpp"
#include "shell/core/plugins/updater.hpp"

namespace vt::shell::plugins {

namespace {

PermissionManifest core_event() {
  PermissionManifest m;
  m.default_set = default_set({"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
  add_allow_deny(m, "listen", "event.listen");
  add_allow_deny(m, "unlisten", "event.unlisten");
  add_allow_deny(m, "emit", "event.emit");
  add_allow_deny(m, "emit-to", "event.emit_to");
  return m;
}

PermissionManifest core_app() {
  PermissionManifest m;
  m.default_set = default_set({"allow-version", "allow-name", "allow-shell-version", "allow-identifier"});
  add_allow_deny(m, "name", "app.name");
  add_allow_deny(m, "version", "app.version");
  add_allow_deny(m, "identifier", "app.identifier");
  add_allow_deny(m, "shell-version", "app.shell_version");
  return m;
}

PermissionManifest core() {
  PermissionManifest m;
  m.default_set = default_set({"core:event:default", "core:app:default"});
  return m;
}

}  // namespace

std::vector<Plugin> default_plugins(PathVarsFn fs_folders) {
  std::vector<Plugin> out;
  out.push_back(opener::plugin());
  out.push_back(dialog::plugin());
  out.push_back(file_system::plugin(std::move(fs_folders)));
  out.push_back(updater::plugin());
  return out;
}

Manifests shell_manifests() {
  Manifests m;
  m.emplace("core", core());
  m.emplace("core:app", core_app());
  m.emplace("core:event", core_event());
  m.emplace(std::string(dialog::kName), dialog::manifest());
  m.emplace(std::string(file_system::kName), file_system::manifest());
  m.emplace(std::string(opener::kName), opener::manifest());
  m.emplace(std::string(updater::kName), updater::manifest());
  return m;
}

}  // namespace vt::shell::plugins
