#include "shell/core/plugins/updater.hpp"

#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins::updater {

Plugin plugin() { return Plugin{std::string(kName), {}}; }

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  add_allow_deny(m, "check", "updater.check");
  add_allow_deny(m, "download", "updater.download");
  add_allow_deny(m, "install", "updater.install");
  add_allow_deny(m, "download-and-install", "updater.download_and_install");
  return m;
}

}  // namespace vt::shell::plugins::updater
