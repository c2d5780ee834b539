#include "src/manifest/permissions.hpp"

#include <algorithm>

#include "shell/core/plugins/plugins.hpp"

namespace vt::manifest {

namespace {

std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

shell::PermissionManifest app_manifest() {
  shell::PermissionManifest m;
  for (std::string_view c : kOwnCommands) {
    shell::Permission p;
    p.identifier = allow_permission(c);
    p.commands_allow = {std::string(c)};
    m.permissions.emplace(p.identifier, p);
  }
  for (std::string_view c : kOwnCommands) {
    shell::Permission p;
    p.identifier = deny_permission(c);
    p.commands_deny = {std::string(c)};
    m.permissions.emplace(p.identifier, p);
  }
  return m;
}

shell::Manifests all_manifests() {
  shell::Manifests all;
  all.emplace(std::string(shell::kAppManifestKey), app_manifest());
  all.merge(shell::plugins::shell_manifests());
  return all;
}

}  // namespace vt::manifest
