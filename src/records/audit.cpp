#include "src/records/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit_chain.hpp"
#include "src/records/audit_file.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kWriteFailed = "写审计失败：{}";
constexpr std::string_view kNoLog = "尚无审计记录";
constexpr std::string_view kUnreadable = "审计日志无法读取：{}";

// The object a line holds, or none (too long, not UTF-8, not strict JSON).
std::optional<Json> parse_line(const AuditLine& line) {
  if (line.too_long || !text::valid_utf8(line.text)) return std::nullopt;
  auto v = json::parse_strict(line.text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The text hash of the last line that has one, read from the end.
std::string last_hash(AuditLogReader& reader) {
  for (;;) {
    auto line = reader.previous();
    if (!line || !*line) return std::string(kAuditGenesis);
    auto v = parse_line(**line);
    if (!v || !v->is_object()) continue;
    if (auto h = v->find("hash"); h != v->end() && h->is_string()) return h->get<std::string>();
  }
}

// The text under `key`, made valid UTF-8 so that the stored line hashes
// as computed; none when missing or not a text.
std::optional<std::string> text_field(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return text::to_valid_utf8(it->get_ref<const std::string&>());
}

// Past the slack, the marker and the newest records replace the log in one
// rename: a crash leaves the old log or the new one, whole. Only the newest
// lines are read, from the end. Failures are ignored; the next append tries
// again.
void trim(const AuditFolder& folder, const fs::path& log, const AuditLimits& limits) {
  auto reader = AuditLogReader::open(folder);
  if (!reader) return;
  auto cut = reader->trim_cut(limits.trim_at_lines, limits.trim_at_bytes, limits.keep_records, limits.max_trim_bytes);
  if (!cut || !*cut) return;
  std::string out;
  out.reserve(kAuditTruncationMarker.size() + 2 + (reader->size() - (*cut)->keep_from));
  out.append(kAuditTruncationMarker);
  out.push_back('\n');
  if (!reader->append_from((*cut)->keep_from, out)) return;
  if (!out.ends_with('\n')) out.push_back('\n');
  platform::remove_stale_temporaries(log);
  platform::AtomicWriteOptions opts;
  opts.before_rename = [&limits]() -> SysResult<void> {
    if (limits.before_trim_rename) limits.before_trim_rename();
    return {};
  };
  [[maybe_unused]] auto ignored = platform::write_file_atomic_with(log, out, opts);
}

}  // namespace

std::mutex& records_lock() {
  static std::mutex lock;
  return lock;
}

fs::path records_lock_path(const fs::path& folder) { return folder / std::string(kRecordsLockName); }

fs::path audit_log_path(const fs::path& root) { return root / "usage" / "audit-client.jsonl"; }
fs::path audit_log_path() { return audit_log_path(client::data_root()); }

std::string local_timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}
std::string local_timestamp() { return local_timestamp(std::chrono::system_clock::now()); }

Result<Json> append_audit_record(const fs::path& log, const Json& record, const AuditLimits& limits) {
  std::lock_guard hold(records_lock());
  auto folder = open_audit_folder(log, true);
  if (!folder)
    return fail(fmt::format(
        kWriteFailed,
        client::refused_data_folder(log.parent_path(), "", folder.error()).value_or(folder.error().text())));
  // Other processes on this data root append too.
  auto across = platform::FileLock::exclusive(folder->dir, std::string(kRecordsLockName));
  if (!across) return fail(fmt::format(kWriteFailed, across.error().text()));

  std::string prev(kAuditGenesis);
  bool torn_tail = false;
  if (auto reader = AuditLogReader::open(*folder)) {
    // A line cut short by a crash must not swallow this record.
    torn_tail = reader->ends_torn();
    prev = last_hash(*reader);
  }

  std::string ts = text_field(record, "ts").value_or(local_timestamp());
  std::string action = text_field(record, "action").value_or("unknown");
  std::string target = text_field(record, "target").value_or("");
  std::string result = text_field(record, "result").value_or("ok");
  Json extra = nullptr;
  if (record.is_object()) {
    if (auto it = record.find("extra"); it != record.end()) extra = *it;
  }

  std::string hash = audit_chain_hash(prev, ts, action, target, result);
  Json line{{"action", std::move(action)}, {"extra", std::move(extra)},   {"hash", hash},
            {"prev_hash", prev},           {"result", std::move(result)}, {"source", "client"},
            {"target", std::move(target)}, {"ts", std::move(ts)}};
  std::string bytes = torn_tail ? "\n" : "";
  bytes += json::dump(line);
  bytes += '\n';
  if (auto w = folder->dir.append(folder->name, bytes, platform::kOwnerOnlyFile); !w) {
    return fail(fmt::format(kWriteFailed, w.error().text()));
  }

  trim(*folder, log, limits);
  return Json{{"hash", std::move(hash)}, {"ok", true}, {"prev_hash", std::move(prev)}};
}

Result<Json> append_audit_record(const Json& record) { return append_audit_record(audit_log_path(), record); }

Json audit_tail(const fs::path& log, std::optional<std::uint64_t> n) {
  std::uint64_t want = std::min(n.value_or(kAuditTailDefault), kAuditTailMax);
  Json items = Json::array();
  if (auto reader = AuditLogReader::open(log)) {
    for (std::uint64_t taken = 0; taken < want; ++taken) {
      auto line = reader->previous();
      if (!line || !*line) break;
      if (auto v = parse_line(**line)) items.push_back(std::move(*v));
    }
  }
  std::size_t count = items.size();
  return Json{{"count", count}, {"file", log.string()}, {"items", std::move(items)}, {"ok", true}};
}
Json audit_tail(std::optional<std::uint64_t> n) { return audit_tail(audit_log_path(), n); }

Json verify_audit_chain(const fs::path& log) {
  auto unreadable = [](const SysError& e) {
    return Json{{"lines", 0}, {"note", fmt::format(kUnreadable, e.text())}, {"ok", true}, {"valid", false}};
  };
  auto reader = AuditLogReader::open(log);
  if (!reader && reader.error().err == ENOENT) {
    return Json{{"lines", 0}, {"note", kNoLog}, {"ok", true}, {"valid", true}};
  }
  if (!reader) return unreadable(reader.error());
  AuditChainCheck check;
  auto read = reader->each([&](const AuditLine& line) {
    if (line.too_long) {
      check.unparsable_line();
    } else {
      check.line(line.text);
    }
  });
  if (!read) return unreadable(read.error());
  return check.result();
}
Json verify_audit_chain() { return verify_audit_chain(audit_log_path()); }

}  // namespace vt::records
