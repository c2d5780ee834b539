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

// ----- Profile parts ------------------------------------------------------

// What ".vt-baseline.json" holds, in the file's member order.
struct BaselineManifest {
  std::string version;
  std::vector<std::string> files;  // relative path texts, sorted by byte value
};

// A baseline file's text: the manifest, or why it is none (members in any
// order, unknown ones ignored; a missing, repeated or mistyped member
// refuses).
[[nodiscard]] Result<BaselineManifest> parse_baseline(std::string_view text);
// The file's text: two-blank indent, "version" then "files", no final line feed.
[[nodiscard]] std::string baseline_text(const BaselineManifest& manifest);

// Appends the relative path texts (to `root`, "/"-joined) of every file
// below `dir`, links followed; a folder already on the walk's own chain
// (a link loop) is not entered again.
[[nodiscard]] Status walk_template(const std::filesystem::path& root, const std::filesystem::path& dir,
                                   std::vector<std::string>& out);

// Yields, in the old list's order, the old baseline entries that the
// current template no longer has and that pruning may act on: never one
// holding "..", ":" or a control character, nor one beginning with "/" or
// "\". Holds references to both lists.
class StaleBaselineEntries {
 public:
  StaleBaselineEntries(const std::vector<std::string>& old_files, const std::vector<std::string>& current_sorted)
      : old_(old_files), current_(current_sorted) {}
  [[nodiscard]] std::optional<std::string> next();

 private:
  const std::vector<std::string>& old_;
  const std::vector<std::string>& current_;
  std::size_t at_ = 0;
};

// ----- Module store parts -------------------------------------------------

// What ".vt-modules.json" holds, in the file's member order.
struct ModulesState {
  std::string key;
  std::optional<std::string> pending_delete;  // a plain name inside "_trash"
};

// A state file's text; none when it is not one (a pending name that is not
// one plain name reads as no pending backup).
[[nodiscard]] std::optional<ModulesState> parse_modules_state(std::string_view text);
// The file's text: two-blank indent, "key" first, "pending_delete" only when set.
[[nodiscard]] std::string modules_state_text(const ModulesState& state);

// Not empty, neither "." nor "..", no "/", "\", ":" or control character.
[[nodiscard]] bool is_plain_name(std::string_view name);

// The version, "-" and 12 hex digits of the SHA-256 over the two package
// manifests of `profiles` (each readable one with a line feed after it).
[[nodiscard]] std::string module_store_key(const std::filesystem::path& profiles, std::string_view version);
// "node_modules._bak_" and the key, every character but [A-Za-z0-9._-] as "_".
[[nodiscard]] std::string module_backup_name(std::string_view key);

// The folder lists and yields a first entry.
[[nodiscard]] bool dir_has_entries(const std::filesystem::path& dir);

// Replaces the state file with `key` and the optional backup name.
[[nodiscard]] Status write_modules_state(const std::filesystem::path& file, std::string_view key,
                                         const std::optional<std::string>& pending_delete);

}  // namespace vt::host
