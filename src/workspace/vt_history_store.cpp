#include "src/workspace/vt_history_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"

namespace vt::workspace {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kIndexName = "index.json";
// The store writes a few hundred bytes; anything far larger is not its index.
constexpr std::uint64_t kIndexMaxBytes = 4 * 1024 * 1024;

std::tm local_tm(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The time in a version file's name, and in its entry's "saved_at".
enum class Stamp { FileName, SavedAt };

std::string format_tm(const std::tm& tm, Stamp kind) {
  std::array<char, 32> buf{};
  std::size_t n = kind == Stamp::FileName ? std::strftime(buf.data(), buf.size(), "%Y%m%d-%H%M%S", &tm)
                                          : std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A wall-clock reading as seconds on a zone-free scale, so two local times
// subtract without asking the zone rules again.
std::int64_t naive_seconds(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

bool leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d %H:%M:%S" exactly (four-digit year, two-digit fields, a real
// calendar date), as naive seconds.
std::optional<std::int64_t> parse_saved_at(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len, unsigned& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
  };
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return std::nullopt;
  }
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  const unsigned month_days = kDays[mo - 1] + (mo == 2 && leap_year(y) ? 1 : 0);
  if (d > month_days || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return naive_seconds(y, mo, d, h, mi, s);
}

std::int64_t naive_now(WallTime now) {
  const std::tm tm = local_tm(now);
  return naive_seconds(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                       static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                       static_cast<unsigned>(tm.tm_sec));
}

// A new version file, replaced whole beneath the history folder: never
// through a link planted under its name, and on disk before the index
// that names it.
SysResult<void> write_version_file(const platform::ConfinedDir& folder, const std::string& name,
                                   std::string_view bytes) {
  return folder.replace_file(name, bytes, platform::kOwnerOnlyFile);
}

// The history folder `folder` (<data root>/history/<key hash>) opened
// beneath the data folder, no link followed at any name: a link planted at
// history/ or at the key's folder is refused, never written through or
// pruned in.
SysResult<platform::ConfinedDir> open_history_folder(const fs::path& folder, bool create) {
  const fs::path history = folder.parent_path();
  if (history.filename() != client::kHistoryFolder) return std::unexpected(SysError{"open", EINVAL, folder.string()});
  client::DataDir data = VT_TRY(client::DataDir::open(history.parent_path(), create));
  return data.folder(fmt::format("{}/{}", client::kHistoryFolder, folder.filename().string()), create);
}

Json skipped(const std::string& key, std::string reason) {
  return Json{{"ok", true}, {"skipped", true}, {"reason", std::move(reason)}, {"file", key}};
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

fs::path history_root() { return client::data_root() / "history"; }

SysResult<platform::ConfinedDir> open_history_root() {
  auto data = client::DataDir::open_current(false);
  auto held = data ? data->folder(client::kHistoryFolder, false) : std::unexpected(std::move(data.error()));
  if (!held) (void)client::refused_data_folder(client::data_root(), data ? client::kHistoryFolder : "", held.error());
  return held;
}

fs::path history_dir_for(std::string_view key) { return history_root() / fmt::format("{:016x}", fnv1a64(key)); }

std::string extension_part(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::string_view rest = path;
  std::string_view name;
  while (!rest.empty()) {
    std::size_t end = rest.size();
    while (end > 0 && is_sep(rest[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_sep(rest[begin - 1])) --begin;
    name = rest.substr(begin, end - begin);
    rest = rest.substr(0, begin);
    if (name != ".") break;
    name = {};
  }
  if (name.empty() || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot));
}

bool is_plain_version_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string entry_text(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Json> load_history_index(const fs::path& folder) {
  const fs::path index = folder / kIndexName;
  auto dir = open_history_folder(folder, false);
  auto text = dir ? dir->read_file(kIndexName, kIndexMaxBytes) : std::unexpected(dir.error());
  if (!text) {
    if (text.error().err == ENOENT) return Json::array();
    if (!dir) {
      if (auto refused = client::refused_data_folder(folder, "", dir.error())) return fail(std::move(*refused));
    }
    return fail(fmt::format("历史记录索引无法读取：{}（{}）", text::to_valid_utf8(index.string()),
                            os_error_text(text.error().err)));
  }
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) {
    return fail(fmt::format("历史记录索引已损坏，无法列出版本：{}", text::to_valid_utf8(index.string())));
  }
  return std::move(*parsed);
}

Json read_history_index(const fs::path& folder) { return load_history_index(folder).value_or(Json::array()); }

void write_history_index(const fs::path& folder, const Json& entries) {
  auto dir = open_history_folder(folder, true);
  if (!dir) return;
  client::remove_stale_temporaries(*dir, kIndexName);
  [[maybe_unused]] auto written = dir->replace_file(kIndexName, json::dump(entries, 2), platform::kOwnerOnlyFile);
}

PrunePlan plan_prune(const Json& entries, WallTime now) {
  const std::int64_t now_secs = naive_now(now);
  std::vector<std::pair<std::string, const Json*>> sorted;
  for (const auto& e : entries) sorted.emplace_back(entry_text(e, "saved_at"), &e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  PrunePlan plan;
  for (std::size_t p = 0; p < sorted.size(); ++p) {
    bool keep = p < kHistoryKeepVersions;
    if (auto at = parse_saved_at(sorted[p].first)) keep = keep && now_secs - *at < kHistoryKeepSeconds;
    if (keep) {
      plan.kept.push_back(*sorted[p].second);
      continue;
    }
    std::string file = entry_text(*sorted[p].second, "file");
    if (is_plain_version_name(file)) plan.doomed.push_back(std::move(file));
  }
  // Two snapshots in one second of the same content share a name: the
  // file stays while a kept entry still names it.
  std::erase_if(plan.doomed, [&](const std::string& name) {
    auto names_it = [&](const Json& e) { return entry_text(e, "file") == name; };
    return std::any_of(plan.kept.begin(), plan.kept.end(), names_it);
  });
  return plan;
}

Json prune_history(const fs::path& folder, const Json& entries, WallTime now) {
  PrunePlan plan = plan_prune(entries, now);
  if (auto dir = open_history_folder(folder, false)) {
    for (const auto& name : plan.doomed) [[maybe_unused]] auto gone = dir->remove(name);
  }
  return std::move(plan.kept);
}

std::unique_lock<std::mutex> lock_history_folder(const fs::path& folder) {
  // Striped by the folder's text: two folders may share a stripe, which
  // only serialises them; one caller never holds two.
  static std::array<std::mutex, 64> stripes;
  return std::unique_lock(stripes[fnv1a64(folder.native()) % stripes.size()]);
}

SysResult<std::string> read_version_file(const fs::path& folder, const std::string& name) {
  auto dir = open_history_folder(folder, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return dir->read_file(name, kHistorySizeLimit);
}

Result<Json> snapshot_locked(const std::string& key, const SnapshotSource& file, WallTime now) {
  auto first = file.info();
  if (!first || first->kind != platform::ItemKind::File) return skipped(key, "文件尚不存在（新建）");
  auto st = file.info();
  if (!st) return fail("读取文件信息失败：" + st.error().text());
  if (st->size > kHistorySizeLimit) {
    return skipped(key, fmt::format("文件超过 {} MB，未留底", kHistorySizeLimit / (1024 * 1024)));
  }

  const fs::path folder = history_dir_for(key);
  auto dir = open_history_folder(folder, true);
  if (!dir) {
    return fail("创建历史目录失败：" +
                client::refused_data_folder(folder, "", dir.error()).value_or(dir.error().text()));
  }
  auto content = file.read(kHistorySizeLimit);
  if (!content) return fail("读取原文件失败：" + content.error().text());

  const std::tm tm = local_tm(now);
  Json entries = read_history_index(folder);
  const std::uint64_t version = entries.size() + 1;
  const std::string tag = fmt::format("{:08x}", fnv1a32(*content));
  const std::string name =
      fmt::format("{}-{}@v{}{}", format_tm(tm, Stamp::FileName), tag, version, extension_part(key));
  if (auto w = write_version_file(*dir, name, *content); !w) return fail("写历史版本失败：" + w.error().text());

  entries.push_back(Json{{"bytes", content->size()},
                         {"file", name},
                         {"saved_at", format_tm(tm, Stamp::SavedAt)},
                         {"sha", tag},
                         {"version", version}});
  Json kept = prune_history(folder, entries, now);
  write_history_index(folder, kept);
  return Json{{"ok", true},         {"skipped", false},         {"file", key},
              {"version", version}, {"bytes", content->size()}, {"kept", kept.size()}};
}

}  // namespace vt::workspace
