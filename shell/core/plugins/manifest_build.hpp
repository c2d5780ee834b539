#pragma once
// Small builders for the shell's permission manifests.
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/acl.hpp"

namespace vt::shell::plugins {

// "allow-{name}" allowing and "deny-{name}" denying the one command `key`.
void add_allow_deny(PermissionManifest& m, std::string_view name, const std::string& key);
void add_permission(PermissionManifest& m, Permission p);
PermissionSet default_set(std::vector<std::string> members);

}  // namespace vt::shell::plugins
