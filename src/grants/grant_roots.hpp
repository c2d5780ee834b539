#pragma once
// Which folders may be offered as a grant root (and kept as an extra write
// root): the root checks, in their Linux form.
//
// A folder is refused when it is not absolute, does not resolve, is "/",
// lies in or holds a system folder (/usr, /etc, /var, ...), is the users
// folder (the parent of the profile folder) or a folder directly in it (the
// profile folder and its neighbours), or is the profile folder itself. Each
// refusal is the trimmed entry followed by its reason, ready to show.
//
// Thread rules: any thread; every call judges the folders as they are now
// (the file system is queried synchronously, nothing is cached).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zph_local_host/host_env.hpp"

namespace vt::app {

// The folders the checks judge against; worked out afresh for every call
// of the default form.
struct RootReferences {
  std::vector<std::string> system;     // canonical system folders, no two equal
  std::optional<std::string> profile;  // canonical profile folder
  std::optional<std::string> users;    // its parent
};

// The system folders that exist here and the profile folder of the
// environment (HOME), canonical.
[[nodiscard]] RootReferences current_root_references();

// Accepted canonical folders and refused entries, both in input order; blank
// entries are neither, a folder accepted twice is kept once.
[[nodiscard]] host::RootCheck validate_grant_roots(const std::vector<std::string>& entries,
                                                   const RootReferences& refs);
[[nodiscard]] host::RootCheck validate_grant_roots(const std::vector<std::string>& entries);

}  // namespace vt::app
