#pragma once
// The hash-chained audit log: one compact JSON record per line in
// usage/audit-client.jsonl under the data root, trimmed to the newest
// records behind a fixed marker line. The log and its folder are opened
// beneath the data folder without following a link: a link planted at
// either name fails the append (and reads as an unreadable log), and
// nothing is written outside.
//
// Thread rules: every function may be called from any thread, runtime
// workers included. Appends hold records_lock() and, for other processes on
// the same data root, the advisory lock on records_lock_path() for their
// whole run (file work only, never a wait on anything else), so a caller is
// held at most for one other append. The tail and the verification take no lock: they see
// the log before or after a concurrent trim (which replaces the file by
// rename), or with a last line still being written, which they read like
// any other line.
//
// Failure modes: only the append fails, with "写审计失败：{system error}"
// when the log cannot be opened or written. The readers never fail.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::records {

// Records kept when the log is trimmed; the file then holds the marker and
// these.
inline constexpr std::size_t kAuditKeepRecords = 5000;
// The log is trimmed once it holds more lines than this: a rewrite of the
// whole log costs as much as a thousand appends, so it comes once per
// thousand rather than at every append past the cap.
inline constexpr std::size_t kAuditTrimAtLines = 6000;
// Lines the tail gives without a count, and at most with one.
inline constexpr std::uint64_t kAuditTailDefault = 100;
inline constexpr std::uint64_t kAuditTailMax = 1000;
// The log is read as a stream, whatever its size; a trim keeps at most
// this many bytes of the newest records (fewer records when they are larger).
inline constexpr std::size_t kAuditMaxTrimBytes = std::size_t{64} << 20;
// Larger than that the log is trimmed whatever its line count, with the
// same slack for records larger than a page may send.
inline constexpr std::size_t kAuditTrimAtBytes = kAuditMaxTrimBytes + (std::size_t{16} << 20);
// What a page may hand in (bytes); a longer field refuses the append.
inline constexpr std::size_t kAuditMaxActionBytes = 256;
inline constexpr std::size_t kAuditMaxTargetBytes = 8192;
inline constexpr std::size_t kAuditMaxResultBytes = 256;

// The one lock of every writer under the records folder (the audit log and
// the usage counters), for the whole run. A std::mutex: holders do bounded
// file work and never wait for another lock, so a runtime worker that meets
// it is held only for that long, and the main thread can take it in place.
std::mutex& records_lock();

// The file whose advisory lock every writer in `folder` takes (the audit
// log and the usage counters beside it), across processes.
std::filesystem::path records_lock_path(const std::filesystem::path& folder);
inline constexpr std::string_view kRecordsLockName = ".records.lock";

// <data root>/usage/audit-client.jsonl; creates nothing.
std::filesystem::path audit_log_path();
std::filesystem::path audit_log_path(const std::filesystem::path& data_root);

// Local time "%Y-%m-%d %H:%M:%S" in the user's time zone.
std::string local_timestamp();
std::string local_timestamp(std::chrono::system_clock::time_point t);

// When the log is trimmed and what a trim keeps: the figures above unless
// a test passes smaller ones, to take the same paths without writing tens
// of MiB or thousands of lines. `before_trim_rename` runs once the trimmed
// log is on disk and before it replaces the old one (a process killed
// there must leave the old log whole).
struct AuditLimits {
  std::size_t keep_records = kAuditKeepRecords;
  std::size_t trim_at_lines = kAuditTrimAtLines;
  std::size_t max_trim_bytes = kAuditMaxTrimBytes;
  std::size_t trim_at_bytes = kAuditTrimAtBytes;
  std::function<void()> before_trim_rename;
};

// Appends one record {action, extra, hash, prev_hash, result, source, target,
// ts} to `log`, chained to the last hash in it. `record` may carry ts,
// action, target, result (texts; otherwise now, "unknown", "", "ok") and
// extra (any value; otherwise null). Texts that are not valid UTF-8 are
// stored, and hashed, with U+FFFD in place of the bad bytes. Success:
// {hash, ok: true, prev_hash}.
[[nodiscard]] Result<json::Json> append_audit_record(const std::filesystem::path& log, const json::Json& record,
                                                     const AuditLimits& limits = {});
// The same on audit_log_path().
[[nodiscard]] Result<json::Json> append_audit_record(const json::Json& record);

// {count, file, items, ok}: the parsed last `n` lines (none given: 100; at
// most 1000), newest first.
json::Json audit_tail(const std::filesystem::path& log, std::optional<std::uint64_t> n);
json::Json audit_tail(std::optional<std::uint64_t> n);

// {bad_lines, lines, ok, valid} over the whole log. A missing log gives
// {lines: 0, note: "尚无审计记录", ok: true, valid: true}; one that exists but
// cannot be read fails closed: the same keys with a note naming the error
// and valid false.
json::Json verify_audit_chain(const std::filesystem::path& log);
json::Json verify_audit_chain();

}  // namespace vt::records
