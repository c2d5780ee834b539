#include "src/workspace/vt_history.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/client/page_roots.hpp"

namespace vt::app {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The version a restore copies back: its name, the values its reply
// repeats, and where its bytes are.
struct ChosenVersion {
  std::string name;
  Json saved_at;
  Json bytes;
  fs::path source;
};

Json copied_value(const Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  return it == entry.end() ? Json(nullptr) : *it;
}

Result<ChosenVersion> choose_version(const fs::path& folder, const std::optional<std::string>& version) {
  const Json index = read_history_index(folder);
  if (index.empty()) return fail("这个文件还没有历史版本");
  auto chosen = index.begin();
  if (version && !version->empty()) {
    chosen = std::find_if(index.begin(), index.end(), [&](const Json& e) { return entry_text(e, "file") == *version; });
    if (chosen == index.end()) return fail("找不到版本 " + *version);
  }
  ChosenVersion out{entry_text(*chosen, "file"), copied_value(*chosen, "saved_at"), copied_value(*chosen, "bytes"), {}};
  // A name that is not one plain name inside the folder is never read.
  if (!is_plain_version_name(out.name)) return fail("历史文件已丢失：" + out.name);
  out.source = folder / out.name;
  struct stat st {};
  if (::stat(out.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("历史文件已丢失：" + out.name);
  return out;
}

// The restore of `key`'s history onto `target`. The version's bytes are in
// memory before the snapshot, whose pruning may delete that very version.
Result<Json> restore_to(const std::string& key, const fs::path& target, const std::optional<std::string>& version,
                        WallTime now) {
  const fs::path folder = history_dir_for(key);
  auto hold = lock_history_folder(folder);
  auto chosen = VT_TRY(choose_version(folder, version));
  auto bytes = read_regular_file(chosen.source);
  if (!bytes) return fail("恢复失败：" + bytes.error().text());
  [[maybe_unused]] auto snapshot = snapshot_locked(key, target, now);
  if (auto w = write_in_place(target, *bytes); !w) return fail("恢复失败：" + w.error().text());
  return Json{{"ok", true},
              {"file", key},
              {"restored_from", std::move(chosen.name)},
              {"saved_at", std::move(chosen.saved_at)},
              {"bytes", std::move(chosen.bytes)}};
}

// A params text: the string under `key`, else none.
std::optional<std::string> param_text(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<Json> snapshot_before_write(const std::string& path) {
  return snapshot_before_write(path, std::chrono::system_clock::now());
}

Result<Json> snapshot_before_write(const std::string& path, WallTime now) {
  auto hold = lock_history_folder(history_dir_for(path));
  return snapshot_locked(path, path, now);
}

Json history_list(const std::string& path) {
  Json items = read_history_index(history_dir_for(path));
  const std::size_t count = items.size();
  return Json{{"ok", true}, {"file", path}, {"count", count}, {"items", std::move(items)}};
}

Result<Json> history_restore(const std::string& path, const std::optional<std::string>& version) {
  return history_restore(path, version, std::chrono::system_clock::now());
}

Result<Json> history_restore(const std::string& path, const std::optional<std::string>& version, WallTime now) {
  return restore_to(path, path, version, now);
}

Json history_stats() {
  const fs::path root = history_root();
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
    std::error_code inner_ec;
    for (fs::directory_iterator it(top->path(), inner_ec); !inner_ec && it != end; it.increment(inner_ec)) {
      if (it->path().filename().native().starts_with("index")) continue;
      // The size the listing reports: the entry itself, links not followed.
      struct stat st {};
      ++files;
      if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return Json{{"dir", root.string()},
              {"files", files},
              {"bytes", bytes},
              {"keep_versions", kHistoryKeepVersions},
              {"keep_days", kHistoryKeepDays}};
}

boost::asio::awaitable<Result<Json>> method_file_history(Json params) {
  co_return history_list(param_text(params, "path").value_or(""));
}

boost::asio::awaitable<Result<Json>> method_file_restore(Json params, GrantGate gate) {
  std::string page(page_or_default(param_text(params, "page").value_or("")));
  std::string root = lookup_page_root(page);
  if (root.empty()) co_return fail(fmt::format("客户端未配置工作区路径（page={}）", page));
  const std::string path = param_text(params, "path").value_or("");
  const std::optional<std::string> version = param_text(params, "version");
  // Nothing to restore is said before anyone is asked about the target.
  if (auto early = choose_version(history_dir_for(path), version); !early) co_return fail(std::move(early).error());
  auto asked = resolve_target_path(gate, std::move(root), path, host::GrantOp::Write);
  auto target = co_await std::move(asked);
  if (!target) co_return fail(std::move(target).error());
  co_return restore_to(path, *target, version, std::chrono::system_clock::now());
}

Reply cmd_vt_history_list(const CommandCall& call) { return history_list(VT_TRY(call.args.text("path"))); }

Reply cmd_vt_history_restore(const CommandCall& call) {
  auto path = VT_TRY(call.args.text("path"));
  auto version = VT_TRY(call.args.optional_text("version"));
  return history_restore(path, version);
}

Reply cmd_vt_history_stats(const CommandCall&) { return history_stats(); }

Reply cmd_vt_history_backup(const CommandCall& call) { return snapshot_before_write(VT_TRY(call.args.text("path"))); }

}  // namespace vt::app
