#pragma once
// The on-disk history store: where a file's versions live, the index that
// names them, taking a snapshot and the retention rule applied after it.
//
// Layout: <data root>/history/<fnv1a-64 of the key, 16 hex>/ holds the
// version files and index.json (a JSON array, newest first). Every folder
// path given below is one of history_dir_for: it is opened beneath the data
// folder (data_dir.hpp) with no link followed at any name, so a link
// planted at history/ or a key's folder is refused, never written through,
// read or pruned in. The key is the
// text exactly as given (the callers give a file's canonical place): on
// this system File.txt and file.txt are two files, so nothing is folded or
// rewritten.
//
// The index is read as arbitrary JSON values: an element that is not an
// object, or a key of another type, reads as the empty text. An element's
// "file" is acted on only when it is one plain name inside the folder.
//
// Thread rules: any thread. Callers that change a folder hold its lock
// (lock_history_folder) around the whole change; the functions below take
// no lock themselves. Every call reads the disk afresh; all of them block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::workspace {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kHistoryKeepVersions = 5;
inline constexpr std::uint64_t kHistoryKeepDays = 7;
inline constexpr std::int64_t kHistoryKeepSeconds = 604800;
inline constexpr std::uint64_t kHistorySizeLimit = 64ull * 1024 * 1024;

[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes);
[[nodiscard]] std::uint32_t fnv1a32(std::string_view bytes);

// <data root>/history, asked afresh on every call.
[[nodiscard]] std::filesystem::path history_root();
// history_root() opened beneath the data folder with no link followed at
// any name; a refusal (a link, a file) is logged as a warning. Creates
// nothing.
[[nodiscard]] SysResult<platform::ConfinedDir> open_history_root();
// The folder of `key` under history_root(); creates nothing.
[[nodiscard]] std::filesystem::path history_dir_for(std::string_view key);

// "." and what follows the last "." of the path's last name (trailing
// separators and "." names skipped; "\" separates too); empty for no dot, a
// leading-dot-only name, "..", or no name at all.
[[nodiscard]] std::string extension_part(std::string_view path);

// One name inside the folder: not empty, no "/", "\" or NUL, not "." or "..".
[[nodiscard]] bool is_plain_version_name(std::string_view name);

// An element's string value under `key`, or "" (not an object, missing,
// another type).
[[nodiscard]] std::string entry_text(const json::Json& entry, const char* key);

// The folder's index.json as a JSON array: an empty one when there is no
// index, or the text saying that the index is there but damaged (not a
// strict JSON array: a byte-order mark or a repeated key, say) or cannot
// be read.
[[nodiscard]] Result<json::Json> load_history_index(const std::filesystem::path& folder);
// The same where only what can be kept counts (a snapshot replaces a
// damaged index): a damaged or unreadable index reads as an empty array.
[[nodiscard]] json::Json read_history_index(const std::filesystem::path& folder);
// Writes `entries` (an array) as index.json, pretty with two-space indent,
// replacing the old one atomically. Failures are ignored.
void write_history_index(const std::filesystem::path& folder, const json::Json& entries);

// What a pruning keeps (sorted, newest first) and which version files it
// deletes (plain names only, and none that a kept entry names; an entry
// with any other "file" just leaves).
struct PrunePlan {
  json::Json kept = json::Json::array();
  std::vector<std::string> doomed;
};
// Pure: the retention rule over `entries` at local wall time `now`.
[[nodiscard]] PrunePlan plan_prune(const json::Json& entries, WallTime now);
// The plan carried out in `folder`: doomed files are unlinked (failures
// ignored). Gives the kept entries.
[[nodiscard]] json::Json prune_history(const std::filesystem::path& folder, const json::Json& entries, WallTime now);

// Serialises every change to one history folder within this process.
[[nodiscard]] std::unique_lock<std::mutex> lock_history_folder(const std::filesystem::path& folder);

// The file a snapshot reads: its metadata (links followed) and its bytes up
// to a limit. A judged target is read beneath the folder it was judged
// under rather than by its path. A snapshot of it into the history of
// `key`, dated `now`; "file" of the outcome is `key`. The caller holds the
// folder's lock.
struct SnapshotSource {
  std::function<SysResult<platform::ItemInfo>()> info;
  std::function<SysResult<std::string>(std::uint64_t limit)> read;
};
[[nodiscard]] Result<json::Json> snapshot_locked(const std::string& key, const SnapshotSource& file, WallTime now);

// The version file `name` of `folder`, opened beneath it without following
// a link: a link planted as a version file is never read.
[[nodiscard]] SysResult<std::string> read_version_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace vt::workspace
