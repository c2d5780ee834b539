#pragma once
// The sandbox rules of one run: built once from the defaults, the file
// "sandbox_rules.json" in the exec data folder and the VT_SANDBOX_ switches,
// then kept unchanged in a process-wide cell. The extra write roots are
// checked once at load (validate_sandbox_paths); refused ones are kept with
// their reasons.
//
// The root checks, in their Linux form: a folder is refused when it is not
// absolute, does not resolve, is "/", lies in or holds a system folder
// (/bin /boot /dev /etc /lib /lib32 /lib64 /libx32 /opt /proc /run /sbin
// /srv /sys /usr /var), is the users folder (the parent of the profile
// folder) or a folder directly in it (the profile folder and its
// neighbours), or is the profile folder itself.
//
// Thread rules: any thread. The cell is filled once (the first filler wins,
// concurrent readers wait for it) and read without a lock afterwards. The
// loaders and the root checks query the file system and the environment
// synchronously and keep nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/once_cell.hpp"
#include "src/client/sandbox_rules.hpp"
#include "zph_local_host/host_env.hpp"

namespace vt::workspace {

inline constexpr std::string_view kSandboxRulesFile = "sandbox_rules.json";

// The file's record, read strictly: one JSON object; duplicate keys, a BOM,
// floats, negatives, numbers out of a field's range, wrong types and trailing
// text refuse it whole; unknown keys are skipped. The error is the reader's
// text. The lists of refused roots stay empty; the roots are not checked.
[[nodiscard]] Result<client::SandboxRules> parse_sandbox_rules(std::string_view text);

// Defaults, then the file in `folder` (when given and readable), then the
// switches, then the root checks; logs its own lines. Never fails.
[[nodiscard]] client::SandboxRules load_sandbox_rules(const std::optional<std::filesystem::path>& folder);

using SandboxRulesCell = OnceCell<client::SandboxRules>;
// The process-wide cell.
SandboxRulesCell& sandbox_rules_cell();

// Setup's step: loads with the exec data folder, logs the summary line, and
// stores the record unless `cell` is filled already.
void init_sandbox_rules(SandboxRulesCell& cell = sandbox_rules_cell());

// The rules of the run; when the cell is still empty it is filled with the
// defaults and switches only (the file is not read, no summary line).
[[nodiscard]] const client::SandboxRules& sandbox_rules(SandboxRulesCell& cell = sandbox_rules_cell());

// The accepted extra write roots, in order.
[[nodiscard]] std::vector<std::string> extra_write_roots_snapshot(SandboxRulesCell& cell = sandbox_rules_cell());

// The folders the root checks judge against.
struct RootReferences {
  std::vector<std::string> system;     // canonical system folders, no two equal
  std::optional<std::string> profile;  // canonical profile folder
  std::optional<std::string> users;    // its parent
};

// The system folders that exist here and the profile folder of the
// environment (HOME), canonical; worked out afresh on every call.
[[nodiscard]] RootReferences current_root_references();

// Accepted canonical folders and refused entries ("entry（reason）"), both in
// input order; blank entries are neither, a folder accepted twice is kept
// once.
[[nodiscard]] host::RootCheck validate_sandbox_paths(const std::vector<std::string>& entries,
                                                     const RootReferences& refs);
[[nodiscard]] host::RootCheck validate_sandbox_paths(const std::vector<std::string>& entries);

// The same checks for one absolute folder that need not exist: its
// canonical form (the real path of the part that exists, the missing names
// appended) is accepted or refused.
[[nodiscard]] host::RootCheck validate_new_sandbox_root(const std::string& folder, const RootReferences& refs);
[[nodiscard]] host::RootCheck validate_new_sandbox_root(const std::string& folder);

// Pieces split at ";", "," and line feed, each trimmed, empty ones skipped.
[[nodiscard]] std::vector<std::string> split_root_list(std::string_view text);

// The switch readings: unset or not valid UTF-8 gives none. env_bool: the
// trimmed value "0", "no" or "false" is false, anything else true. env_u64:
// a plain unsigned decimal with at most one leading "+", after trimming.
[[nodiscard]] std::optional<bool> env_bool(const std::string& name);
[[nodiscard]] std::optional<std::uint64_t> env_u64(const std::string& name);

}  // namespace vt::workspace
