#include "src/records/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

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
#include "platform/small_file.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit_chain.hpp"

namespace vt::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kWriteFailed = "写审计失败：{}";
constexpr std::string_view kNoLog = "尚无审计记录";
constexpr std::string_view kUnreadable = "审计日志无法读取：{}";

SysResult<std::string> read_log(const fs::path& log) {
  return platform::read_small_file(log.string(), kAuditMaxLogBytes);
}

// One O_APPEND write per call, so the line lands after whatever is there.
SysResult<void> append_bytes(const fs::path& file, std::string_view bytes) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(SysError::last("open", file.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError::last("write", file.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The text under `key`, made valid UTF-8 so that the stored line hashes
// as computed; none when missing or not a text.
std::optional<std::string> text_field(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return text::to_valid_utf8(it->get_ref<const std::string&>());
}

// Past the cap, the marker and the newest records replace the log in one
// rename: a crash leaves the old log or the new one, whole. Failures are
// ignored; the next append tries again.
void trim(const fs::path& log, const AuditSeams& seams) {
  auto text = read_log(log);
  if (!text) return;
  auto lines = audit_lines(*text);
  if (lines.size() <= kAuditKeepRecords) return;
  std::string out;
  out.reserve(text->size());
  out.append(kAuditTruncationMarker);
  out.push_back('\n');
  for (auto it = lines.end() - static_cast<std::ptrdiff_t>(kAuditKeepRecords); it != lines.end(); ++it) {
    out.append(*it);
    out.push_back('\n');
  }
  platform::remove_stale_temporaries(log);
  platform::AtomicWriteOptions opts;
  opts.before_rename = [&seams]() -> SysResult<void> {
    if (seams.before_trim_rename) seams.before_trim_rename();
    return {};
  };
  [[maybe_unused]] auto ignored = platform::write_file_atomic_with(log, out, opts);
}

}  // namespace

std::mutex& records_lock() {
  static std::mutex lock;
  return lock;
}

fs::path audit_log_path(const fs::path& root) { return root / "usage" / "audit-client.jsonl"; }
fs::path audit_log_path() { return audit_log_path(data_root()); }

std::string local_timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}
std::string local_timestamp() { return local_timestamp(std::chrono::system_clock::now()); }

Result<Json> append_audit_record(const fs::path& log, const Json& record, const AuditSeams& seams) {
  std::lock_guard hold(records_lock());
  [[maybe_unused]] auto made = platform::create_dirs(log.parent_path());

  std::string prev(kAuditGenesis);
  bool torn_tail = false;
  if (auto before = read_log(log)) {
    prev = audit_last_hash(audit_lines(*before));
    // A line cut short by a crash must not swallow this record.
    torn_tail = !before->empty() && before->back() != '\n';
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
  if (auto w = append_bytes(log, bytes); !w) return fail(fmt::format(kWriteFailed, w.error().text()));

  trim(log, seams);
  return Json{{"hash", std::move(hash)}, {"ok", true}, {"prev_hash", std::move(prev)}};
}

Result<Json> append_audit_record(const Json& record) { return append_audit_record(audit_log_path(), record); }

Json audit_tail(const fs::path& log, std::optional<std::uint64_t> n) {
  std::uint64_t want = std::min(n.value_or(kAuditTailDefault), kAuditTailMax);
  Json items = Json::array();
  if (auto text = read_log(log)) items = audit_tail_items(audit_lines(*text), static_cast<std::size_t>(want));
  std::size_t count = items.size();
  return Json{{"count", count}, {"file", log.string()}, {"items", std::move(items)}, {"ok", true}};
}
Json audit_tail(std::optional<std::uint64_t> n) { return audit_tail(audit_log_path(), n); }

Json verify_audit_chain(const fs::path& log) {
  auto text = read_log(log);
  if (!text && text.error().err == ENOENT) {
    return Json{{"lines", 0}, {"note", kNoLog}, {"ok", true}, {"valid", true}};
  }
  if (!text) {
    return Json{{"lines", 0},
                {"note", fmt::format(kUnreadable, text.error().text())},
                {"ok", true},
                {"valid", false}};
  }
  return audit_verify_lines(audit_lines(*text));
}
Json verify_audit_chain() { return verify_audit_chain(audit_log_path()); }

}  // namespace vt::app
