#include "src/workspace/vt_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"
#include "runtime/text.hpp"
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
  const Json index = VT_TRY(load_history_index(folder));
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

// The judged file as a snapshot reads it and as a restore writes it:
// beneath the folder it was judged under, never by its path.
SnapshotSource source_of(const Judged& file) {
  const JudgedTarget* at = &file.at;
  return SnapshotSource{[at] { return at->base.info(at->rel, true); },
                        [at](std::uint64_t limit) { return at->base.read_file(at->rel, limit); }};
}

SysResult<void> write_judged(const Judged& file, std::string_view bytes) {
  if (file.at.rel.empty()) return std::unexpected(SysError{"write", EISDIR, file.target});
  return file.at.base.replace_file(file.at.rel, bytes);
}

// The page's root, or the text naming the page that has none.
Result<client::PageRoot> root_of_page(std::string_view page_text) {
  const std::string page(client::page_or_default(page_text));
  client::PageRoot entry = client::page_root_entry(page);
  if (entry.text.empty()) return fail(fmt::format("客户端未配置工作区路径（page={}）", text::visible_text(page)));
  return entry;
}

// g++ 12 reports these coroutines' frames as freed by a mismatched operator
// delete once they await the grant flow (a false report: the awaitable
// frame base allocates and frees each one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The restore of `path` of the page: the target is judged for writing
// first, so that nothing about its history is told before the user has
// said yes to a target outside the workspace; then the version is written
// beneath what was judged, on the pool, the session's thread left free.
boost::asio::awaitable<Result<Json>> restore_of_page(GrantGate gate, client::PageRoot entry, std::string path,
                                                     std::optional<std::string> version, Runtime& rt) {
  VT_CO_TRY(Judged judged, co_await judge(gate, entry, std::move(path), host::GrantOp::Write, JudgeOn::Canonical));
  auto file = std::make_shared<Judged>(std::move(judged));
  std::function<Result<Json>()> work = [file, version = std::move(version)] { return history_restore(*file, version); };
  co_return co_await rt.run_blocking(std::move(work));
}

}  // namespace

Result<Json> snapshot_before_write(const Judged& file, WallTime now) {
  auto hold = lock_history_folder(history_dir_for(file.target));
  return snapshot_locked(file.target, source_of(file), now);
}

Result<Json> history_list(const std::string& key) {
  Json items = VT_TRY(load_history_index(history_dir_for(key)));
  const std::size_t count = items.size();
  return Json{{"ok", true}, {"file", key}, {"count", count}, {"items", std::move(items)}};
}

Result<Json> history_restore(const Judged& file, const std::optional<std::string>& version, WallTime now) {
  return restore_to(file.target, source_of(file), version, now,
                    [&](std::string_view bytes) { return write_judged(file, bytes); });
}

Json history_stats() {
  const fs::path root = history_root();
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto top = open_history_root();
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

boost::asio::awaitable<Result<Json>> method_file_history(Json params, GrantGate gate) {
  VT_CO_TRY(client::PageRoot entry, root_of_page(param_text(params, "page").value_or("")));
  VT_CO_TRY(Judged file, co_await judge(gate, entry, param_text(params, "path").value_or(""), host::GrantOp::Read,
                                        JudgeOn::Canonical));
  co_return history_list(file.target);
}

boost::asio::awaitable<Result<Json>> method_file_restore(Json params, GrantGate gate, Runtime& rt) {
  VT_CO_TRY(client::PageRoot entry, root_of_page(param_text(params, "page").value_or("")));
  co_return co_await restore_of_page(std::move(gate), std::move(entry), param_text(params, "path").value_or(""),
                                     param_text(params, "version"), rt);
}

boost::asio::awaitable<client::Reply> cmd_vt_history_list(client::CommandCall call, GrantGate gate) {
  VT_CO_TRY(std::string path, call.args.text("path"));
  VT_CO_TRY(std::optional<std::string> page, call.args.optional_text("page"));
  VT_CO_TRY(client::PageRoot entry, root_of_page(page.value_or("")));
  VT_CO_TRY(Judged file, co_await judge(gate, entry, std::move(path), host::GrantOp::Read, JudgeOn::Canonical));
  co_return history_list(file.target);
}

boost::asio::awaitable<client::Reply> cmd_vt_history_restore(client::CommandCall call, GrantGate gate, Runtime& rt) {
  VT_CO_TRY(std::string path, call.args.text("path"));
  VT_CO_TRY(std::optional<std::string> version, call.args.optional_text("version"));
  VT_CO_TRY(std::optional<std::string> page, call.args.optional_text("page"));
  VT_CO_TRY(client::PageRoot entry, root_of_page(page.value_or("")));
  co_return co_await restore_of_page(std::move(gate), std::move(entry), std::move(path), std::move(version), rt);
}

boost::asio::awaitable<client::Reply> cmd_vt_history_backup(client::CommandCall call, GrantGate gate) {
  VT_CO_TRY(std::string path, call.args.text("path"));
  VT_CO_TRY(std::optional<std::string> page, call.args.optional_text("page"));
  VT_CO_TRY(client::PageRoot entry, root_of_page(page.value_or("")));
  VT_CO_TRY(Judged file, co_await judge(gate, entry, std::move(path), host::GrantOp::Read, JudgeOn::Canonical));
  co_return snapshot_before_write(file);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

client::Reply cmd_vt_history_stats(const client::CommandCall&) { return history_stats(); }

}  // namespace vt::workspace
