#pragma once
// The application's own permission manifest: "allow-{command}" and
// "deny-{command}" (every "_" written "-") for each page command; no
// default set, no permission sets.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "shell/core/acl.hpp"
#include "src/manifest/capabilities.hpp"

namespace vt::manifest {

// The page commands of the client, in byte order: those of the two
// capabilities together. The page-command table is checked against them.
inline constexpr auto kOwnCommands = [] {
  std::array<std::string_view, kLocalOnlyCommands.size() + kRemoteCommands.size()> all{};
  std::copy(kRemoteCommands.begin(), kRemoteCommands.end(),
            std::copy(kLocalOnlyCommands.begin(), kLocalOnlyCommands.end(), all.begin()));
  std::sort(all.begin(), all.end());
  return all;
}();

// "allow-get-status" for "get_status".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

shell::PermissionManifest app_manifest();

// The application's manifest under shell::kAppManifestKey, then the shell's.
shell::Manifests all_manifests();

}  // namespace vt::manifest
