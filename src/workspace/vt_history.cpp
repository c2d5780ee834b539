#include "src/workspace/vt_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "platform/confined_dir.hpp"
#include "src/client/page_roots.hpp"

namespace vt::workspace {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The version a restore copies back: its name and the values its reply
// repeats.
struct ChosenVersion {
  std::string name;
  Json saved_at;
  Json bytes;
};

// Writes the restored bytes over the target.
using RestoreWriter = std::function<SysResult<void>(std::string_view)>;

// The skipped reason of a file that is not there to lose.
constexpr std::string_view kNothingToKeep = "文件尚不存在（新建）";

// Version files that are gone, or were never plain files of the folder.
bool is_lost(int err) { return err == ENOENT || err == ELOOP || err == EINVAL || err == EISDIR || err == ENOTDIR; }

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
  ChosenVersion out{entry_text(*chosen, "file"), copied_value(*chosen, "saved_at"), copied_value(*chosen, "bytes")};
  // A name that is not one plain name inside the folder is never read, nor
  // is a link planted as a version file.
  if (!is_plain_version_name(out.name)) return fail("历史文件已丢失：" + out.name);
  auto dir = platform::ConfinedDir::open(folder, platform::LinkRule::None);
  auto info = dir ? dir->info(out.name, false) : std::unexpected(std::move(dir.error()));
  if (!info || info->kind != platform::ItemKind::File) return fail("历史文件已丢失：" + out.name);
  return out;
}

// The restore of `key`'s history onto `target`. The version's bytes are in
// memory before the snapshot, whose pruning may delete that very version.
// The current file's earlier content must survive as a new version: when
// it exists and its snapshot is not saved, the restore is refused and the
// file left as it is.
Result<Json> restore_to(const std::string& key, const SnapshotSource& target, const std::optional<std::string>& version,
                        WallTime now, const RestoreWriter& write) {
  const fs::path folder = history_dir_for(key);
  auto hold = lock_history_folder(folder);
  auto chosen = VT_TRY(choose_version(folder, version));
  auto bytes = read_version_file(folder, chosen.name);
  if (!bytes) {
    if (is_lost(bytes.error().err)) return fail("历史文件已丢失：" + chosen.name);
    return fail("恢复失败：" + bytes.error().text());
  }
  auto snapshot = snapshot_locked(key, target, now);
  if (!snapshot) return fail(fmt::format("恢复已拒绝：当前文件未能留底（{}），文件保持原样", snapshot.error()));
  if (snapshot->value("skipped", false)) {
    const std::string reason = snapshot->value("reason", std::string());
    if (reason != kNothingToKeep) return fail(fmt::format("恢复已拒绝：当前文件未能留底（{}），文件保持原样", reason));
  }
  if (auto w = write(*bytes); !w) return fail("恢复失败：" + w.error().text());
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
  return restore_to(path, snapshot_source_at(path), version, now,
                    [&](std::string_view bytes) { return write_in_place(path, bytes); });
}

Json history_stats() {
  const fs::path root = history_root();
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto top = platform::ConfinedDir::open(root);
  auto folders = top ? top->names() : std::unexpected(std::move(top.error()));
  for (const auto& name : folders.value_or(std::vector<std::string>{})) {
    auto folder = top->open_dir(name);
    if (!folder) continue;
    auto entries = folder->names();
    for (const auto& entry : entries.value_or(std::vector<std::string>{})) {
      if (entry.starts_with("index")) continue;
      // The size the listing reports: the entry itself, links not followed.
      ++files;
      if (auto info = folder->info(entry, false)) bytes += info->size;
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
  std::string page(client::page_or_default(param_text(params, "page").value_or("")));
  const client::PageRoot entry = client::page_root_entry(page);
  if (entry.text.empty()) co_return fail(fmt::format("客户端未配置工作区路径（page={}）", page));
  const std::string path = param_text(params, "path").value_or("");
  const std::optional<std::string> version = param_text(params, "version");
  // Nothing to restore is said before anyone is asked about the target.
  if (auto early = choose_version(history_dir_for(path), version); !early) co_return fail(std::move(early).error());
  // The root as it was set: one that has become a link is refused, never followed.
  auto root = check_held_root(entry);
  if (!root) co_return fail(std::move(root).error());
  auto asked = resolve_target_path(gate, *root, path, host::GrantOp::Write);
  auto target = co_await std::move(asked);
  if (!target) co_return fail(std::move(target).error());
  // The judged target is written beneath the folder it was judged under.
  auto judged = open_judged(gate, *root, *target, host::op_bit(host::GrantOp::Write));
  if (!judged) co_return fail("恢复失败：" + judged.error().text());
  const RestoreWriter write = [&](std::string_view bytes) {
    if (judged->rel.empty()) return SysResult<void>(std::unexpected(SysError{"write", EISDIR, *target}));
    return judged->base.replace_file(judged->rel, bytes);
  };
  // The current content is kept from the same place the restore writes.
  const SnapshotSource source{[&] { return judged->base.info(judged->rel, true); },
                              [&](std::uint64_t limit) { return judged->base.read_file(judged->rel, limit); }};
  co_return restore_to(path, source, version, std::chrono::system_clock::now(), write);
}

client::Reply cmd_vt_history_list(const client::CommandCall& call) {
  return history_list(VT_TRY(call.args.text("path")));
}

client::Reply cmd_vt_history_restore(const client::CommandCall& call) {
  auto path = VT_TRY(call.args.text("path"));
  auto version = VT_TRY(call.args.optional_text("version"));
  return history_restore(path, version);
}

client::Reply cmd_vt_history_stats(const client::CommandCall&) { return history_stats(); }

client::Reply cmd_vt_history_backup(const client::CommandCall& call) {
  return snapshot_before_write(VT_TRY(call.args.text("path")));
}

}  // namespace vt::workspace
