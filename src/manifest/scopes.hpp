#pragma once
// The command scopes of the scoped grants of `main-remote`, in grant order
// (so they resolve to the ids 1 to 4), and the folders behind the
// file-system scope's "$NAME" values.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/core/acl.hpp"
#include "shell/core/plugins/scope_match.hpp"

namespace vt::manifest {

// Names of the folders the file-writing scope speaks of.
inline constexpr std::string_view kDownloadsVar = "DOWNLOADS";
inline constexpr std::string_view kWorkspaceVar = "WORKSPACE";
inline constexpr std::string_view kDataRootVar = "DATA";
inline constexpr std::string_view kConfigVar = "CONFIG";
inline constexpr std::string_view kSidecarVar = "SIDECAR";
inline constexpr std::string_view kExecutableVar = "EXE";
inline constexpr std::string_view kTokenKeyVar = "TOKEN_KEY";          // the folder of the token-protection key
inline constexpr std::string_view kLegacyConfigVar = "LEGACY_CONFIG";  // the earlier release's configuration folder

shell::Scope open_url_scope();    // 1: http://*, https://*
shell::Scope open_path_scope();   // 2: every path (programs are refused by the opener)
shell::Scope reveal_scope();      // 3: every path
shell::Scope file_write_scope();  // 4: Downloads and workspace roots, never the client's own folders

// What only the running application knows.
struct RuntimeFolders {
  std::function<std::vector<std::filesystem::path>()> workspace_roots;
  std::function<std::optional<std::filesystem::path>()> sidecar_dir;
};

// The hook of the file-system plugin: the Downloads folder, the workspace
// roots, the data root, the configuration folder, the sidecar folder, the
// executable's folder, the token key's folder and the earlier release's
// configuration folder, read afresh on every call. A Downloads folder or
// workspace root that is the profile folder or holds it is left out: it
// would open the user's whole profile (start-up files included) to pages.
shell::plugins::PathVarsFn fs_scope_folders(RuntimeFolders folders);

}  // namespace vt::manifest
