#include "src/client/vt_log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/confined_dir.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/known_folders.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/tree_copy.hpp"

namespace vt::client {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kElideMin = 240;     // bytes from which streamed chunks are elided
constexpr std::size_t kTruncateAt = 2000;  // bytes kept of a long message
constexpr std::uint64_t kDefaultCapMiB = 200;
constexpr fs::perms kLogFileMode = fs::perms::owner_read | fs::perms::owner_write;

constexpr std::array<std::string_view, 6> kSetA = {"\"text\"",      "\"delta\"",  "\"content\"",
                                                   "\"reasoning\"", "text-delta", "reasoning-delta"};
constexpr std::array<std::string_view, 4> kSetB = {"text-delta", "reasoning-delta", "assistant/chunk",
                                                   "assistant/message"};

template <std::size_t N>
bool any_of(std::string_view m, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view k) { return m.find(k) != std::string_view::npos; });
}

enum class Stamp { LineTime, FileDate };

std::string local_stamp(std::chrono::system_clock::time_point t, Stamp kind) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::array<char, 64> buf{};
  std::size_t n = kind == Stamp::LineTime ? std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm)
                                          : std::strftime(buf.data(), buf.size(), "%Y%m%d", &tm);
  std::string s(buf.data(), n);
  if (kind == Stamp::LineTime) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    s += fmt::format(".{:03}", ms < 0 ? ms + 1000 : ms);
  }
  return s;
}

bool has_log_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "log";
}

// Not a regular file at the day's name: a FIFO (which would hold the open
// until someone reads it), a device, a socket, a folder or a link.
bool not_regular(int err) { return err == EINVAL || err == ENXIO || err == ELOOP || err == EISDIR; }

// Appends `line` to the day's file. Only a regular file is written: anything
// else at the name is moved aside (out of the "log" extension, so neither
// listed, nor capped, nor collected) and a new file started with a line
// saying so. Failures are swallowed, as every failure of the log is.
void append_to_day_file(const platform::ConfinedDir& folder, const std::string& name, std::string_view line) {
  auto written = folder.append(name, line, kLogFileMode);
  if (written || !not_regular(written.error().err)) return;
  // Another writer may have moved it aside and started the new file already.
  if (auto now = folder.info(name, false); now && now->kind == platform::ItemKind::File) {
    (void)folder.append(name, line, kLogFileMode);
    return;
  }
  const auto at = std::chrono::system_clock::now();
  const std::string aside = fmt::format(
      "{}.aside-{}", name, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  if (!folder.rename(name, aside)) return;
  const std::string note =
      fmt::format("{} [sys] {}\n", local_stamp(at, Stamp::LineTime),
                  log_body(fmt::format("[日志] {} 不是普通文件，已移到 {}，从此重新开始记录", name, aside)));
  (void)folder.append(name, note + std::string(line), kLogFileMode);
}

// The legacy data folder copied into the new one, each held as the data
// folder is: a link at either name, or planted beneath the new one, is not
// followed. An error ends the copy and is not reported.
void carry_over(const fs::path& legacy, const fs::path& fresh) {
  auto from = DataDir::open(legacy, false);
  if (!from) return;
  auto to = DataDir::open(fresh, true);
  if (!to) return;
  (void)copy_tree(from->root(), to->root());
}

}  // namespace

fs::path data_root() {
  if (auto v = platform::env_get("VT_DATA_ROOT"); v && text::valid_utf8(*v)) {
    auto t = text::trim_unicode(*v);
    if (!t.empty()) return fs::path(std::string(t));
  }
  fs::path base;
  if (auto p = platform::profile_dir())
    base = *p;
  else if (auto r = platform::roaming_app_data_dir())
    base = *r;
  else
    base = ".";
  fs::path fresh = base / ".vt-data";
  fs::path legacy = base / ".veltrano";
  std::error_code ec;
  if (fs::exists(fresh, ec)) return fresh;
  if (fs::is_directory(legacy, ec)) carry_over(legacy, fresh);
  return fresh;
}

std::string log_body(std::string_view m) {
  std::string body;
  if (m.size() >= kElideMin && any_of(m, kSetA) && any_of(m, kSetB)) {
    body = fmt::format("[内容已省略 len={} 字节]", m.size());
  } else if (m.size() <= kTruncateAt) {
    body = std::string(m);
  } else {
    std::size_t cut = text::boundary_at_or_after(m, kTruncateAt);
    body = fmt::format("{}…[截断，共 {} 字节]", m.substr(0, cut), m.size());
  }
  // One message, one line, shown as written: a page-supplied text can
  // neither forge a line nor drive the terminal that shows the log.
  std::string out;
  out.reserve(body.size());
  std::string_view rest = body;
  for (;;) {
    const std::size_t cut = rest.find_first_of("\r\n");
    out += text::visible_text(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    out += rest[cut] == '\n' ? "\\n" : "\\r";
    rest.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> list_log_files(const platform::ConfinedDir& logs) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto names = logs.names();
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (!has_log_extension(name)) continue;
    // The entry itself: a link is counted as a link, never what it leads to.
    auto info = logs.describe_entry_itself(name);
    if (!info) continue;
    out.emplace_back(name, info->size);
  }
  return out;
}

std::uint64_t log_cap_bytes() {
  constexpr std::uint64_t kMiB = 1048576;
  if (auto v = platform::env_get("VT_LOG_MAX_MB")) {
    unsigned long long n = 0;
    if (text::parse_u64(text::trim_unicode(*v), n) && n != 0 && n <= ~0ULL / kMiB) return n * kMiB;
    if (text::parse_u64(text::trim_unicode(*v), n) && n != 0) return ~0ULL;
  }
  return kDefaultCapMiB * kMiB;
}

void enforce_log_cap(const platform::ConfinedDir& logs, std::uint64_t cap) {
  auto files = list_log_files(logs);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second;
  if (total <= cap) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, size] : files) {
    if (total <= cap) break;
    if (logs.remove_file(name)) total = size > total ? 0 : total - size;
  }
}

void log_append(std::string_view tag, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::string line = fmt::format("{} [{}] {}\n", local_stamp(now, Stamp::LineTime), tag, log_body(message));
  auto data = DataDir::open_current(true);
  auto logs = data ? data->folder(kLogsFolder, true) : std::unexpected(data.error());
  if (!logs) {
    // The log cannot say that it is refused: standard error does, with the line.
    const fs::path root = data ? data->path() : data_root();
    const std::string refusal = data_folder_refusal(root, data ? kLogsFolder : "", logs.error());
    (void)platform::write_all(STDERR_FILENO, fmt::format("[日志] {}\n{}", refusal, line));
    return;
  }
  const std::string name = fmt::format("zph-{}.log", local_stamp(std::chrono::system_clock::now(), Stamp::FileDate));
  append_to_day_file(*logs, name, line);
  enforce_log_cap(*logs, log_cap_bytes());
}

namespace {

class ClientLogSink final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Info; }
  void log(const log::Record& r) override {
    if (r.level > log::Level::Info) return;
    if (r.level == log::Level::Info) {
      std::string_view first = r.target.substr(0, r.target.find("::"));
      if (!first.starts_with("quillon_client")) return;
    }
    log_append("sys", fmt::format("{} {}", log::level_name(r.level), r.text));
  }
  void flush() override {}
};

}  // namespace

std::unique_ptr<log::Sink> client_log_sink() { return std::make_unique<ClientLogSink>(); }

}  // namespace vt::client
