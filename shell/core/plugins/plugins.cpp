#include "shell/core/plugins/plugins.hpp"

#include "shell/core/plugins/app_info.hpp"
#include "shell/core/plugins/dialog.hpp"
#include "shell/core/plugins/event.hpp"
#include "shell/core/plugins/file_system.hpp"
#include "shell/core/plugins/manifest_build.hpp"
#include "shell/core/plugins/opener.hpp"
#include "shell/core/plugins/updater.hpp"

namespace vt::shell::plugins {

namespace {

PermissionManifest core() {
  PermissionManifest m;
  m.default_set = default_set({"core:event:default", "core:app:default"});
  return m;
}

}  // namespace

std::vector<Plugin> default_plugins(Runtime& rt, PathVarsFn fs_folders) {
  std::vector<Plugin> out;
  out.push_back(opener::plugin(rt));
  out.push_back(dialog::plugin());
  out.push_back(file_system::plugin(rt, std::move(fs_folders)));
  out.push_back(updater::plugin());
  return out;
}

Manifests shell_manifests() {
  Manifests m;
  m.emplace("core", core());
  m.emplace(std::string(app_info::kManifest), app_info::manifest());
  m.emplace(std::string(event::kManifest), event::manifest());
  m.emplace(std::string(dialog::kName), dialog::manifest());
  m.emplace(std::string(file_system::kName), file_system::manifest());
  m.emplace(std::string(opener::kName), opener::manifest());
  m.emplace(std::string(updater::kName), updater::manifest());
  return m;
}

}  // namespace vt::shell::plugins
