#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins {

void add_permission(PermissionManifest& m, Permission p) {
  std::string id = p.identifier;
  m.permissions.insert_or_assign(std::move(id), std::move(p));
}

void add_allow_deny(PermissionManifest& m, std::string_view name, const std::string& key) {
  Permission allow;
  allow.identifier = "allow-" + std::string(name);
  allow.commands_allow = {key};
  Permission deny;
  deny.identifier = "deny-" + std::string(name);
  deny.commands_deny = {key};
  add_permission(m, std::move(allow));
  add_permission(m, std::move(deny));
}

PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{std::string(kDefaultSet), "", std::move(members)};
}

}  // namespace vt::shell::plugins
