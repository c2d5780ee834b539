#include "src/records/vt_usage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/file_lock.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit.hpp"
#include "src/records/audit_file.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

Json fresh_document() { return Json{{"days", Json::array()}, {"tools", Json::object()}}; }

// The parsed file; none when it cannot be read or is not strict JSON.
std::optional<Json> parse_document(const SysResult<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

SysResult<std::string> read_bytes(const AuditFolder& folder, std::size_t max_bytes = kUsageMaxFileBytes) {
  return folder.dir.read_file(folder.name, max_bytes);
}

// Keeps the newest `keep` of the files set aside ("<name>.aside-<ns>"), by
// the time in their names; older ones, and whatever they hold, go.
void prune_set_aside(const AuditFolder& folder, std::size_t keep) {
  const std::string prefix = folder.name + ".aside-";
  std::vector<std::string> aside;
  (void)folder.dir.each_entry([&](std::string_view name, std::optional<platform::ItemKind>) {
    std::string_view stamp = name.substr(std::min(name.size(), prefix.size()));
    if (name.starts_with(prefix) && !stamp.empty() &&
        std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      aside.emplace_back(name);
    }
    return true;
  });
  if (aside.size() <= keep) return;
  // Equal prefixes: a longer stamp is a later one, equal lengths compare as text.
  std::sort(aside.begin(), aside.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  for (std::size_t i = keep; i < aside.size(); ++i) (void)folder.dir.remove_tree(aside[i]);
}

// Moves a file the client cannot read as counts out of the way, so the
// counts it may still hold stay for a person to see; none when it could not
// be moved.
std::optional<std::string> set_aside(const AuditFolder& folder, const UsageLimits& limits) {
  const auto at = std::chrono::system_clock::now().time_since_epoch();
  const std::string aside =
      fmt::format("{}.aside-{}", folder.name, std::chrono::duration_cast<std::chrono::nanoseconds>(at).count());
  if (!folder.dir.rename(folder.name, aside)) return std::nullopt;
  log::warn(client::target::lib, kUsageSetAside, folder.name, aside);
  prune_set_aside(folder, limits.keep_set_aside);
  return aside;
}

// A read that failed on what is at the name (no permission to read it, a
// link, one leading out, a folder, a FIFO): the file is set aside as a damaged one would be.
// Any other failure may pass and leaves the file for the next count.
bool unreadable_at_the_name(int err) {
  return err == EACCES || err == EPERM || err == ELOOP || err == EXDEV || err == EISDIR || err == EINVAL ||
         err == ENXIO;
}

// A count as stored: a JSON integer of zero or more.
std::optional<std::uint64_t> stored_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t item_count(const Json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("count");
  if (it == item.end()) return 0;
  return stored_count(*it).value_or(0);
}

// The earlier entry's count and first use, or the first use now.
std::pair<std::uint64_t, std::string> next_count(const Json& tools, const std::string& key, const std::string& now) {
  auto it = tools.find(key);
  if (it == tools.end() || !it->is_object()) return {1, now};
  std::uint64_t count = 1;
  if (auto c = it->find("count"); c != it->end()) {
    if (auto n = stored_count(*c)) count = *n == std::numeric_limits<std::uint64_t>::max() ? *n : *n + 1;
  }
  std::string first = now;
  if (auto f = it->find("first_seen"); f != it->end() && f->is_string()) first = f->get<std::string>();
  return {count, std::move(first)};
}

Json next_days(const Json& doc, const std::string& today) {
  Json days = Json::array();
  if (auto it = doc.find("days"); it != doc.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_string()) days.push_back(d);
    }
  }
  if (std::find(days.begin(), days.end(), Json(today)) == days.end()) {
    days.push_back(today);
    while (days.size() > kUsageMaxDays) days.erase(days.begin());
  }
  return days;
}

// The new file is made whole beside the old one, then renamed over it, all
// beneath the folder: a crash leaves the old counts or the new ones.
SysResult<void> write_document(const AuditFolder& folder, std::string_view text, const UsageLimits& limits) {
  // Temporaries a killed writer left, of this form and an earlier release's.
  client::remove_stale_temporaries(folder.dir, folder.name);
  const std::string next = "." + folder.name + ".commit.tmp";
  VT_TRY(folder.dir.replace_file(next, text, platform::kOwnerOnlyFile));
  if (limits.before_rename) limits.before_rename();
  VT_TRY(folder.dir.rename(next, folder.name));
  folder.dir.sync();
  return {};
}

}  // namespace

fs::path usage_file_path(const fs::path& root) { return root / "usage" / "usage.json"; }
fs::path usage_file_path() { return usage_file_path(client::data_root()); }

Result<Json> record_usage(const fs::path& file, std::string_view kind, std::string_view name,
                          std::chrono::system_clock::time_point now, const UsageLimits& limits) {
  if (text::trim_unicode(name).empty()) return fail(std::string(kUsageBlankName));
  if (name.size() > kUsageMaxNameBytes) return fail(fmt::format(kUsageNameTooLong, kUsageMaxNameBytes));
  if (kind.size() > kUsageMaxNameBytes) return fail(fmt::format(kUsageKindTooLong, kUsageMaxNameBytes));
  std::lock_guard hold(records_lock());
  // Beneath the data folder, whatever is planted at `usage` or its names.
  auto folder = open_audit_folder(file, true);
  if (!folder) {
    return fail(fmt::format(
        kUsageUnavailable,
        client::refused_data_folder(file.parent_path(), "", folder.error()).value_or(folder.error().text())));
  }
  // Other processes on this data root count too.
  auto across = platform::FileLock::exclusive(folder->dir, std::string(kRecordsLockName));
  if (!across) return fail(fmt::format(kUsageUnavailable, across.error().text()));

  auto bytes = read_bytes(*folder, limits.max_file_bytes);
  // Counts the client cannot read are still counts: never replaced.
  if (!bytes && bytes.error().err == EFBIG) return fail(fmt::format(kUsageFileTooLarge, limits.max_file_bytes));
  if (!bytes && bytes.error().err != ENOENT && !unreadable_at_the_name(bytes.error().err)) {
    return fail(fmt::format(kUsageUnavailable, bytes.error().text()));
  }
  Json doc = parse_document(bytes).value_or(Json());
  const bool damaged = bytes ? !bytes->empty() && !doc.is_object() : bytes.error().err != ENOENT;
  if (damaged && !set_aside(*folder, limits)) return fail(fmt::format(kUsageUnavailable, "无法移开损坏的用量文件"));
  if (!doc.is_object()) doc = fresh_document();
  std::string key = std::string(kind) + ":" + std::string(name);
  Json tools = Json::object();
  if (auto it = doc.find("tools"); it != doc.end() && it->is_object()) tools = std::move(*it);

  const std::string stamp = local_timestamp(now);
  auto [count, first_seen] = next_count(tools, key, stamp);
  if (tools.size() < kUsageMaxTools || tools.contains(key)) {
    tools[key] = Json{{"count", count},
                      {"first_seen", std::move(first_seen)},
                      {"kind", std::string(kind)},
                      {"last_used", stamp},
                      {"name", std::string(name)}};
  }
  doc["tools"] = std::move(tools);
  doc["days"] = next_days(doc, stamp.substr(0, 10));
  std::string text = json::dump(doc, 2);
  // Written, the file must still be one the client reads.
  if (text.size() > limits.max_file_bytes) return fail(fmt::format(kUsageFileTooLarge, limits.max_file_bytes));
  // A failed write is not the caller's failure: the count was answered.
  (void)write_document(*folder, text, limits);
  return Json{{"count", count}, {"key", std::move(key)}, {"ok", true}};
}

Result<Json> record_usage(std::string_view kind, std::string_view name) {
  return record_usage(usage_file_path(), kind, name, std::chrono::system_clock::now());
}

Json build_usage_report(const fs::path& file) {
  auto folder = open_audit_folder(file, false);
  Json doc = folder ? parse_document(read_bytes(*folder)).value_or(fresh_document()) : fresh_document();
  Json days = nullptr;
  Json items = Json::array();
  if (doc.is_object()) {
    if (auto it = doc.find("days"); it != doc.end()) days = *it;
    if (auto it = doc.find("tools"); it != doc.end() && it->is_object()) {
      for (const auto& [key, item] : it->items()) items.push_back(item);
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return item_count(a) > item_count(b); });
  std::size_t active_days = days.is_array() ? days.size() : 0;
  std::size_t total = items.size();
  return Json{{"active_days", active_days},
              {"days", std::move(days)},
              {"file", file.string()},
              {"items", std::move(items)},
              {"ok", true},
              {"total", total}};
}

Json build_usage_report() { return build_usage_report(usage_file_path()); }

}  // namespace vt::records
