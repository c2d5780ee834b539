#include "src/records/vt_usage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/small_file.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

Json fresh_document() { return Json{{"days", Json::array()}, {"tools", Json::object()}}; }

// The parsed file; none when it cannot be read or is not strict JSON, and
// `too_large` set when it is larger than the client reads.
std::optional<Json> read_document(const fs::path& file, bool* too_large = nullptr,
                                  std::size_t max_bytes = kUsageMaxFileBytes) {
  auto bytes = platform::read_small_file(file.string(), max_bytes);
  if (!bytes) {
    if (too_large != nullptr) *too_large = bytes.error().err == EFBIG;
    return std::nullopt;
  }
  auto doc = json::parse_strict(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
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

void write_document(const fs::path& file, std::string_view text, const UsageSeams& seams) {
  platform::remove_stale_temporaries(file);
  platform::AtomicWriteOptions opts;
  opts.before_rename = [&seams]() -> SysResult<void> {
    if (seams.before_rename) seams.before_rename();
    return {};
  };
  [[maybe_unused]] auto ignored = platform::write_file_atomic_with(file, text, opts);
}

}  // namespace

fs::path usage_file_path(const fs::path& root) { return root / "usage" / "usage.json"; }
fs::path usage_file_path() { return usage_file_path(client::data_root()); }

Result<Json> record_usage(const fs::path& file, std::string_view kind, std::string_view name,
                          std::chrono::system_clock::time_point now, const UsageSeams& seams) {
  if (text::trim_unicode(name).empty()) return fail(std::string(kUsageBlankName));
  if (name.size() > kUsageMaxNameBytes) return fail(fmt::format(kUsageNameTooLong, kUsageMaxNameBytes));
  if (kind.size() > kUsageMaxNameBytes) return fail(fmt::format(kUsageKindTooLong, kUsageMaxNameBytes));
  std::lock_guard hold(records_lock());
  [[maybe_unused]] auto made = platform::create_dirs(file.parent_path());
  // Other processes on this data root count too.
  auto across = platform::FileLock::exclusive(records_lock_path(file.parent_path()));
  if (!across) return fail(fmt::format(kUsageUnavailable, across.error().text()));

  bool too_large = false;
  Json doc = read_document(file, &too_large, seams.max_file_bytes).value_or(Json());
  // Counts the client cannot read are still counts: never replaced.
  if (too_large) return fail(fmt::format(kUsageFileTooLarge, seams.max_file_bytes));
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
  if (text.size() > seams.max_file_bytes) return fail(fmt::format(kUsageFileTooLarge, seams.max_file_bytes));
  write_document(file, text, seams);
  return Json{{"count", count}, {"key", std::move(key)}, {"ok", true}};
}

Result<Json> record_usage(std::string_view kind, std::string_view name) {
  return record_usage(usage_file_path(), kind, name, std::chrono::system_clock::now());
}

Json build_usage_report(const fs::path& file) {
  Json doc = read_document(file).value_or(fresh_document());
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
