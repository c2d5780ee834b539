#pragma once
// Getting the engine's files ready before a start: the profile deployed
// from its template with a baseline of what was copied, the module store
// kept per engine version, and the runtime patch file the engine reads on
// top of its profile.
//
// Thread rules: any thread; each call works on the file system
// synchronously and keeps nothing between calls. Two starts are serialised
// by the engine host, so nothing here locks.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace vt::host {

// Log target of the deploy module.
inline constexpr std::string_view kDeployLogTarget = "selvarn_zph_local_host::deploy";

// The path's text (invalid bytes as U+FFFD) with every "\" turned into "/".
[[nodiscard]] std::string path_to_slash_string(const std::filesystem::path& p);

// Copies the template into the profiles folder (which exists), writes
// ".vt-baseline.json", and removes files an earlier baseline listed that
// the template no longer has. The number removed, or the error text.
[[nodiscard]] Result<std::size_t> deploy_profile(const std::filesystem::path& templ,
                                                 const std::filesystem::path& profiles, std::string_view version);

// Keeps the module store of "node_modules" per store key: a message for
// the client log, none, or the error text (which never fails a start).
[[nodiscard]] Result<std::optional<std::string>> rotate_module_store(const std::filesystem::path& profiles,
                                                                     std::string_view version);

// Writes "zph-runtime.patch.yml" in `data_dir`; the file's full path, or
// "写运行时 patch 失败: {}".
[[nodiscard]] Result<std::filesystem::path> write_runtime_patch(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& workspace,
                                                                const std::vector<std::filesystem::path>& skill_dirs);

}  // namespace vt::host
