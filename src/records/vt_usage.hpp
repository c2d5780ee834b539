#pragma once
// The pages' tool-usage counters: usage/usage.json under the data root, one
// entry per "kind:name" key with its count and the times of its first and
// latest use, and the local dates on which anything was counted.
//
// The file is pretty-printed JSON (two-space indent, keys in byte order),
// rewritten whole by every count through a temporary file and a rename, so
// a crash leaves the earlier counts whole. A file that really is damaged
// (not strict JSON, no object at the top) is moved aside at the next count
// (usage.json.aside-<ns>, with a warning in the log) and a fresh document
// begun; one that cannot be moved aside refuses the count. The folder is
// opened beneath the data root without following a link, as the audit log's.
//
// Thread rules: any thread. A count holds records_lock() and the advisory
// lock of records_lock_path() (other processes) for its whole
// read-modify-write (file work only); the report takes no lock and reads
// the file before or after a concurrent count.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::records {

// Keys kept: past this a new key is answered but not stored, so the file
// stays small though every count rewrites it.
inline constexpr std::size_t kUsageMaxTools = 200;
// Dates kept, the oldest dropped first.
inline constexpr std::size_t kUsageMaxDays = 120;
// A usage file larger than this is not read (200 entries of bounded names
// are at most a few MiB): a count then is refused, and the file stays.
inline constexpr std::size_t kUsageMaxFileBytes = std::size_t{8} << 20;
// Bytes a kind or a name may have.
inline constexpr std::size_t kUsageMaxNameBytes = 1024;
// Damaged files set aside that are kept, the newest: enough to see what went
// wrong more than once, not one file of up to kUsageMaxFileBytes per damage.
inline constexpr std::size_t kUsageKeepSetAside = 3;

inline constexpr std::string_view kUsageBlankName = "名称不能为空";
inline constexpr std::string_view kUsageNameTooLong = "名称过长（上限 {} 字节）";
inline constexpr std::string_view kUsageKindTooLong = "类别过长（上限 {} 字节）";
inline constexpr std::string_view kUsageFileTooLarge = "用量文件超过上限（{} 字节），本次计数未记录";
inline constexpr std::string_view kUsageUnavailable = "用量计数失败：{}";
inline constexpr std::string_view kUsageSetAside = "[usage] {} 已损坏，无法读取，已移到 {} 保留，计数从头开始";

// <data root>/usage/usage.json; creates nothing.
std::filesystem::path usage_file_path();
std::filesystem::path usage_file_path(const std::filesystem::path& data_root);

// What a count may read and keep, and a test's hook: the figures above
// unless a test passes smaller ones. `before_rename` runs once the new file
// is on disk and before it replaces the old one (a process killed there
// must leave the old file whole).
struct UsageLimits {
  std::size_t max_file_bytes = kUsageMaxFileBytes;
  std::size_t keep_set_aside = kUsageKeepSetAside;
  std::function<void()> before_rename;
};

// Counts one use of `kind`:`name` at `now` (local time and date). A name
// that is blank after trimming is refused with kUsageBlankName and nothing
// is read or written; so is a kind or name longer than kUsageMaxNameBytes.
// Otherwise the name is kept untrimmed. A file too large to read, or a count
// that would make it so, is refused with kUsageFileTooLarge and the file is
// left as it is. Success: {count, key, ok: true}, count also when the key cap
// kept it from being stored. A failed write is ignored.
[[nodiscard]] Result<json::Json> record_usage(const std::filesystem::path& file, std::string_view kind,
                                              std::string_view name, std::chrono::system_clock::time_point now,
                                              const UsageLimits& limits = {});
// The same now, on usage_file_path().
[[nodiscard]] Result<json::Json> record_usage(std::string_view kind, std::string_view name);

// {active_days, days, file, items, ok, total}: the entries by count, largest
// first (equal counts in key order), days as stored (null when missing).
// Never fails: a missing or damaged file gives an empty summary.
json::Json build_usage_report(const std::filesystem::path& file);
json::Json build_usage_report();

}  // namespace vt::records
