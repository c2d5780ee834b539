#include "src/manifest/capabilities.hpp"

#include "src/manifest/context.hpp"
#include "src/manifest/permissions.hpp"
#include "src/manifest/scopes.hpp"

namespace vt::manifest {

using shell::CapabilityOrigin;
using shell::Grant;

std::string control_plane_pattern() { return "https://" + std::string(client::kProductionHost) + "/*"; }

std::vector<shell::Capability> capabilities() {
  shell::Capability local;
  local.identifier = "main-local";
  local.windows = {std::string(kMainWindow)};
  local.origins = {CapabilityOrigin::local()};
  for (std::string_view c : kLocalOnlyCommands) local.grants.push_back(Grant::plain(allow_permission(c)));

  shell::Capability remote;
  remote.identifier = "main-remote";
  remote.windows = {std::string(kMainWindow)};
  remote.origins = {CapabilityOrigin::local(), CapabilityOrigin::matching(control_plane_pattern()),
                    CapabilityOrigin::matching("http://127.0.0.1:*/*"),
                    CapabilityOrigin::matching("http://localhost:*/*")};
  for (std::string_view c : kRemoteCommands) remote.grants.push_back(Grant::plain(allow_permission(c)));
  for (const char* set : {"core:default", "dialog:default", "opener:default", "updater:default"}) {
    remote.grants.push_back(Grant::plain(set));
  }
  // The order of the scoped grants gives their scope ids 1 to 4.
  remote.grants.push_back(Grant::scoped("opener:allow-open-url", open_url_scope()));
  remote.grants.push_back(Grant::scoped("opener:allow-open-path", open_path_scope()));
  remote.grants.push_back(Grant::scoped("opener:allow-reveal-item-in-dir", reveal_scope()));
  remote.grants.push_back(Grant::scoped("fs:allow-file-writing", file_write_scope()));

  return {std::move(local), std::move(remote)};
}

}  // namespace vt::manifest
