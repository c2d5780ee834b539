#include "src/workspace/file_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"
#include "runtime/base64.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/dir_listing.hpp"

namespace vt::workspace {

namespace {

namespace fs = std::filesystem;
using host::GrantOp;
using json::Json;

// Params that are no object count as an empty one.
using json::member;
using json::string_member;

std::unexpected<std::string> fail_os(std::string_view what, int err) {
  return fail(std::string(what) + os_error_text(err));
}

// Whole seconds since 1970; a time before it counts as 0.
std::uint64_t mtime_secs(const platform::ItemInfo& info) {
  return info.mtime_secs < 0 ? 0 : static_cast<std::uint64_t>(info.mtime_secs);
}

// The largest file file.read holds whole; a larger one (a sparse file
// reporting terabytes, say) fails with the system's "file too large".
constexpr std::size_t kMaxReadBytes = std::size_t{1} << 30;
// The least a read reserves and may read: files that report no size
// (/proc, /sys) are read up to it.
constexpr std::size_t kLeastReadRoom = std::size_t{64} << 10;

// A file's content as its base64 text, encoded as the file is read, with
// room for the reply's envelope: a read holds about its reply, never the
// bytes beside their text.
class Base64Content final : public platform::PieceSink {
 public:
  void expect(std::uint64_t reported_size) override {
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(reported_size, kMaxReadBytes));
    text_.reserve(base64::encoded_size(bytes) + json::kReplyTextRoom);
  }
  void take(std::string_view bytes) override { encoder_.add(bytes); }
  std::string finish() {
    encoder_.finish();
    return std::move(text_);
  }

 private:
  std::string text_;
  base64::StreamEncoder encoder_{text_};
};

// The file as the gate's act opened it; its time is what was seen then.
// With `measured`, the size its reply's room was reserved for, it reads at
// most that: a file grown since then fails rather than take more room than
// it was given, or come back cut as if it were whole.
Result<Json> read_opened(const platform::ConfinedDir::OpenedFile& file,
                         std::optional<std::uint64_t> measured = std::nullopt) {
  Base64Content content;
  const std::size_t limit = measured ? static_cast<std::size_t>(*measured) : kMaxReadBytes;
  auto got = platform::ConfinedDir::read_opened(file, limit, content);
  if (!got && got.error().err == EFBIG && measured && *measured < kMaxReadBytes) {
    return fail(
        fmt::format("读取失败: 文件在等待读取期间变大（超过读取前测得的 {} 字节），未返回内容，请重试", *measured));
  }
  if (!got) return fail_os("读取失败: ", got.error().err);
  Json reply = Json::object();
  reply["content"] = content.finish();
  reply["mtime"] = mtime_secs(file.info);
  reply["size"] = *got;
  return reply;
}

// The whole content replaces the file at once (temporary file, then
// rename), so concurrent writes of one file leave one of them whole. A link
// at the name is neither replaced nor written through: the write fails, and
// the gate judges where the link leads.
Result<Json> write_file(const JudgedTarget& t, std::string_view bytes) {
  if (t.rel.empty()) return fail_os("写入失败: ", EISDIR);
  if (std::string parent = platform::parent_dir_of(t.rel); !parent.empty()) {
    if (auto made = t.base.make_dirs(parent); !made) return fail_os("创建目录失败: ", made.error().err);
  }
  if (auto put = t.base.replace_file(t.rel, bytes, std::nullopt, platform::LinkAtName::Refuse); !put) {
    return fail_os("写入失败: ", put.error().err);
  }
  return Json{{"size", bytes.size()}};
}

Result<Json> stat_item(const JudgedTarget& t) {
  auto info = t.base.info(t.rel, true);
  if (!info) return fail_os("stat 失败: ", info.error().err);
  const bool dir = info->kind == platform::ItemKind::Folder;
  return Json{{"is_dir", dir}, {"mtime", mtime_secs(*info)}, {"size", dir ? 0 : info->size}};
}

Result<Json> make_dir(const JudgedTarget& t, const std::string& path) {
  if (auto made = t.base.make_dirs(t.rel); !made) return fail_os("创建目录失败: ", made.error().err);
  return Json{{"path", path}, {"success", true}};
}

// The judged item as an entry of the folder that holds it: beneath the
// judged folder with no link on the way, or for the judged folder itself
// (the workspace root, say) the entry of its parent that is still that
// very folder.
SysResult<platform::ConfinedDir::Entry> judged_entry(const JudgedTarget& t, const std::string& target) {
  if (!t.rel.empty()) return t.base.entry_exact(t.rel);
  const std::string up = platform::parent_dir_of(target);
  auto parent = platform::ConfinedDir::open_exact(up.empty() ? std::string("/") : up, platform::LinkRule::None);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::string name = fs::path(target).filename().string();
  auto self = t.base.info("", false);
  if (!self) return std::unexpected(std::move(self.error()));
  auto there = parent->info(name, false);
  if (!there) return std::unexpected(std::move(there.error()));
  if (self->device != there->device || self->inode != there->inode) {
    return std::unexpected(SysError{"stat", ESTALE, target});
  }
  return platform::ConfinedDir::Entry{std::move(*parent), std::move(name)};
}

Result<Json> delete_item(const JudgedTarget& t, const std::string& target, const std::string& path) {
  if (!t.base.info(t.rel, true)) return fail("删除失败：目标不存在: " + path);
  if (auto moved = delete_to_recycle_bin(t, target); !moved) return fail(moved.error());
  return Json{{"path", path}, {"recycled", true}, {"success", true}};
}

// The reply of a listing that found nothing to list.
Json empty_listing() { return Json{{"dirs", Json::array()}, {"files", Json::array()}}; }

// The folder text of dir.list: the path when it holds more than blanks
// (taken as sent), else the workspace root itself, named beneath the held
// root so that it is never resolved again.
std::string listed_folder(const Json& params) {
  const std::string* path = string_member(params, "path");
  if (path != nullptr && !text::trim_unicode(*path).empty()) return *path;
  return std::string();
}

// file.exists: only checks, never asks; any refusal reads as absent. The
// answer comes from beneath the folder the path was judged under, so a
// folder swapped for a link after the check describes nothing outside.
Json exists_reply(const GrantGate& gate, const client::PageRoot& entry, const std::string& path) {
  auto judged = judge_without_asking(gate, entry, path);
  if (!judged) return Json{{"exists", false}};
  bool found = judged->at.base.info(judged->at.rel, true).has_value();
  if (!found && needs_canonical(*judged, false)) {
    judged = judge_without_asking(gate, entry, path, JudgeOn::Canonical);
    found = judged && judged->at.base.info(judged->at.rel, true).has_value();
  }
  return Json{{"exists", found}};
}

}  // namespace

std::string trash_refusal_text(std::string_view path, const platform::TrashError& e) {
  const std::string t = text::visible_text(path);
  switch (e.kind) {
    case platform::TrashRefusal::NotAbsolute:
      return fmt::format("删除已拒绝：路径解析异常（{} ⇒ {}），为安全起见不执行", t, t);
    case platform::TrashRefusal::Network:
      return fmt::format("删除已拒绝：{} 位于网络位置，无法保证进入本机回收站（可找回），请手工删除", t);
    case platform::TrashRefusal::NotFixed:
      return fmt::format(
          "删除已拒绝：{} 所在卷 {} 不是本机固定盘（卷类型 {}）—— 无法保证进回收站可找回，请手工删除"
          "（DRIVE_REMOTE=4 / DRIVE_REMOVABLE=2）",
          t, text::visible_text(e.mount_point), e.volume_type);
    case platform::TrashRefusal::OtherVolume:
      return fmt::format("删除已拒绝：{} 位于另一个卷（与回收站不在同一挂载点）—— 无法保证进回收站可找回，请手工删除",
                         t);
    case platform::TrashRefusal::Failed:
      break;
  }
  return fmt::format("删除失败：移入回收站被系统拒绝（错误码 {}）：{}", e.err, t);
}

namespace {

Status trashed(std::string_view path, const std::expected<platform::Trashed, platform::TrashError>& moved) {
  if (!moved) return fail(trash_refusal_text(path, moved.error()));
  log::info(kFileOpsTarget, "[file] 已移入回收站：{}", text::to_valid_utf8(path));
  return {};
}

}  // namespace

Status delete_to_recycle_bin(const JudgedTarget& judged, std::string_view path) {
  auto entry = judged_entry(judged, std::string(path));
  if (!entry) {
    platform::TrashError e;
    e.err = entry.error().err;
    return fail(trash_refusal_text(path, e));
  }
  return trashed(path, platform::move_entry_to_trash(entry->parent, entry->name, path));
}

// What a row's body works on, filled by file_op once the page's root and
// the path are checked. Lives in file_op's frame while the body runs.
struct FileCall {
  const FileMethod* method = nullptr;
  Json params;
  GrantGate gate;
  client::PageRoot entry;  // the page's root as it was set
  std::string path;        // empty for a row that needs none
  json::LargeStrings large;
  Runtime* rt = nullptr;
  ReplyRoom reply_room;
};

namespace {

// g++ 12 reports the coroutine frames below as freed by a mismatched
// operator delete once they await the pool (a false report: each frame is
// allocated and freed by the same awaitable frame base).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// File-system work and large decodes go to the blocking pool, so the
// session's thread stays free for the requests behind this one. (One
// coroutine per result type: g++ 12 misreads the frames of a coroutine that
// awaits several instantiations.)
boost::asio::awaitable<Result<Json>> on_pool(Runtime& rt, std::function<Result<Json>()> work) {
  co_return co_await rt.run_blocking(std::move(work));
}
boost::asio::awaitable<std::optional<std::string>> on_pool_decode(Runtime& rt, std::string_view text) {
  std::function<std::optional<std::string>()> work = [text] { return base64::decode(text); };
  co_return co_await rt.run_blocking(std::move(work));
}

// What a body does on the pool with what the gate judged.
using OnJudged = std::function<Result<Json>(Judged& judged)>;

// Passes `text` through the gate for the row's op (it may ask), then on
// the pool hands what was judged to `work`: everything from there on
// happens beneath the folder the target was let through on, opened when it
// was judged, and nothing is looked up by the text again. A name judged on
// its text whose act failed at a link leading out of the root (for a
// write, at a link at the name) is judged again where it leads, like any
// target outside, and the act redone beneath that verdict's folder.
boost::asio::awaitable<Result<Json>> judge_then(const FileCall& c, std::string text, OnJudged work) {
  VT_CO_TRY(Judged judged, co_await judge(c.gate, c.entry, text, c.method->op));
  auto held = std::make_shared<Judged>(std::move(judged));
  auto again = std::make_shared<bool>(false);
  const bool link_at_name = c.method->op == GrantOp::Write;
  std::function<Result<Json>()> first = [work, held, again, link_at_name]() -> Result<Json> {
    Result<Json> done = work(*held);
    if (!done) *again = needs_canonical(*held, link_at_name);
    return done;
  };
  Result<Json> done = co_await on_pool(*c.rt, std::move(first));
  if (!*again) co_return done;
  VT_CO_TRY(Judged followed, co_await judge(c.gate, c.entry, std::move(text), c.method->op, JudgeOn::Canonical));
  auto redone = std::make_shared<Judged>(std::move(followed));
  std::function<Result<Json>()> second = [work = std::move(work), redone]() -> Result<Json> { return work(*redone); };
  co_return co_await on_pool(*c.rt, std::move(second));
}

using Act = std::function<Result<Json>(const JudgedTarget& judged)>;

// A method that acts on its judged path.
boost::asio::awaitable<Result<Json>> act_on_path(const FileCall& c, Act act) {
  OnJudged work = [act = std::move(act)](Judged& judged) -> Result<Json> { return act(judged.at); };
  co_return co_await judge_then(c, c.path, std::move(work));
}

// The room a read's reply takes: its base64 text and the envelope around
// it. A file past the bound fails before anything is read.
std::size_t reply_bytes(std::uint64_t file_size) {
  if (file_size > kMaxReadBytes) return json::kReplyTextRoom;
  return base64::encoded_size(static_cast<std::size_t>(file_size)) + json::kReplyTextRoom;
}

// Waits for the connection's room. (Its own coroutine: the body that calls
// it awaits only results of the other type.)
boost::asio::awaitable<Result<Json>> wait_for_room(const ReplyRoom& room, std::size_t bytes) {
  co_await room(bytes);
  co_return Json();
}

// Judged, opened and measured first, then read from that descriptor once
// the connection has room for the reply: reads beyond its bound wait their
// turn instead of each holding its reply at once, and none reads more than
// it measured.
boost::asio::awaitable<Result<Json>> read_body(const FileCall& c) {
  auto opened = std::make_shared<std::optional<platform::ConfinedDir::OpenedFile>>();
  OnJudged open = [opened](Judged& t) -> Result<Json> {
    auto file = t.at.base.open_pieces(t.at.rel);
    if (!file) return fail_os("读取失败: ", file.error().err);
    const std::uint64_t size = file->info.size;
    opened->emplace(std::move(*file));
    return Json(size);
  };
  VT_CO_TRY(Json size, co_await judge_then(c, c.path, std::move(open)));
  std::optional<std::uint64_t> limit;
  if (c.reply_room) {
    // A file that reports no size (/proc) still gets a little room.
    const std::uint64_t measured = std::max<std::uint64_t>(size.get<std::uint64_t>(), kLeastReadRoom);
    VT_CO_TRY(Json room, co_await wait_for_room(c.reply_room, reply_bytes(measured)));
    (void)room;
    // Past the bound the read fails with the system's text, as without a room.
    if (measured <= kMaxReadBytes) limit = measured;
  }
  std::function<Result<Json>()> read = [opened, limit] { return read_opened(**opened, limit); };
  co_return co_await on_pool(*c.rt, std::move(read));
}

// A bad content is refused before the grant flow can raise a question.
boost::asio::awaitable<Result<Json>> write_body(const FileCall& c) {
  std::optional<std::string_view> content = c.large.find("content");
  if (!content) {
    if (const std::string* text = string_member(c.params, "content"); text != nullptr) content = *text;
  }
  if (!content) co_return fail("缺少 content 参数");
  std::optional<std::string> decoded = co_await on_pool_decode(*c.rt, *content);
  if (!decoded) co_return fail("content 不是合法 base64");
  Act act = [bytes = std::move(*decoded)](const JudgedTarget& t) { return write_file(t, bytes); };
  co_return co_await act_on_path(c, std::move(act));
}

boost::asio::awaitable<Result<Json>> stat_body(const FileCall& c) { return act_on_path(c, &stat_item); }

boost::asio::awaitable<Result<Json>> exists_body(const FileCall& c) { co_return exists_reply(c.gate, c.entry, c.path); }

boost::asio::awaitable<Result<Json>> delete_body(const FileCall& c) {
  OnJudged work = [path = c.path](Judged& judged) -> Result<Json> {
    return delete_item(judged.at, judged.target, path);
  };
  co_return co_await judge_then(c, c.path, std::move(work));
}

// A listing measured and held, between its measure and its build.
struct MeasuredListing {
  std::optional<platform::ConfinedDir> folder;
  ListingPlan plan;
  FoundNames found;
};

// An unreadable folder fails a flat listing and lists empty recursively.
// Measured first, then built once the connection has room for what the
// measure found: listings beyond its bound wait their turn instead of each
// holding its reply at once.
boost::asio::awaitable<Result<Json>> list_body(const FileCall& c) {
  const Json* recursive = member(c.params, "recursive");
  const bool deep = recursive != nullptr && recursive->is_boolean() && recursive->get<bool>();
  const ListDepth depth = deep ? ListDepth::Recursive : ListDepth::Flat;
  auto measured = std::make_shared<MeasuredListing>();
  OnJudged work = [deep, depth, measured, with_room = static_cast<bool>(c.reply_room)](Judged& judged) -> Result<Json> {
    auto folder = judged.at.base.open_dir(judged.at.rel);
    if (!folder) {
      // A link leading out of the root fails, to be judged where it leads.
      if (deep && !needs_canonical(judged, false)) return empty_listing();
      return fail_os("读取目录失败: ", folder.error().err);
    }
    if (!with_room) {
      FoundNames found = VT_TRY(build_listing(*folder, depth));
      return found.take_reply();
    }
    measured->plan = VT_TRY(measure_listing(*folder, depth));
    measured->folder.emplace(std::move(*folder));
    return Json();
  };
  VT_CO_TRY(Json reply, co_await judge_then(c, listed_folder(c.params), std::move(work)));
  if (!measured->folder) co_return reply;
  VT_CO_TRY(Json room, co_await wait_for_room(c.reply_room, measured->plan.room));
  (void)room;
  std::function<Result<Json>()> build = [measured, depth]() -> Result<Json> {
    // The names' blocks are large: given back as soon as they are freed,
    // not kept for the next listing's turn.
    const json::GiveBackOnExit give_back;
    measured->found = VT_TRY(build_listing(*measured->folder, depth, &measured->plan));
    return Json();
  };
  VT_CO_TRY(Json built, co_await on_pool(*c.rt, std::move(build)));
  (void)built;
  // Back on the request's own thread, where the reply is written.
  co_return measured->found.take_reply();
}

boost::asio::awaitable<Result<Json>> mkdir_body(const FileCall& c) {
  Act act = [path = c.path](const JudgedTarget& t) { return make_dir(t, path); };
  return act_on_path(c, std::move(act));
}

// file.exists only checks, so its op is never asked for.
constexpr FileMethod kFileMethods[] = {
    {"file.read", GrantOp::Read, true, {}, &read_body},
    {"file.write", GrantOp::Write, true, "content", &write_body},
    {"file.stat", GrantOp::Read, true, {}, &stat_body},
    {"file.exists", GrantOp::Read, true, {}, &exists_body},
    {"file.delete", GrantOp::Delete, true, {}, &delete_body},
    {"dir.list", GrantOp::List, false, {}, &list_body},
    {"dir.mkdir", GrantOp::Write, true, {}, &mkdir_body},
};

// The workspace root of the params' page in `roots` (the process-wide
// registry when null); the error names the page.
Result<client::PageRoot> page_root(const Json& params, client::PageRoots* roots = nullptr) {
  const std::string* page_text = string_member(params, "page");
  const std::string page(
      client::page_or_default(page_text != nullptr ? std::string_view(*page_text) : std::string_view()));
  client::PageRoot root = (roots != nullptr ? *roots : client::page_roots()).entry(page);
  if (root.text.empty()) return fail(fmt::format("客户端未配置工作区路径（page={}）", text::visible_text(page)));
  return root;
}

}  // namespace

std::span<const FileMethod> file_methods() { return kFileMethods; }

boost::asio::awaitable<Result<Json>> file_op(const FileMethod& method, Json params, GrantGate gate,
                                             json::LargeStrings large, Runtime& rt, ReplyRoom reply_room,
                                             client::PageRoots* roots) {
  Result<client::PageRoot> root = page_root(params, roots);
  if (!root) co_return fail(std::move(root.error()));
  FileCall call;
  if (method.needs_path) {
    const std::string* path_text = string_member(params, "path");
    if (path_text == nullptr) co_return fail("缺少 path 参数");
    call.path = *path_text;
  }
  call.method = &method;
  call.params = std::move(params);
  call.gate = std::move(gate);
  call.entry = std::move(*root);
  call.large = std::move(large);
  call.rt = &rt;
  call.reply_room = std::move(reply_room);
  co_return co_await method.body(call);
}

boost::asio::awaitable<Result<Json>> file_op(std::string method, Json params, GrantGate gate, json::LargeStrings large,
                                             Runtime& rt) {
  auto row = std::find_if(std::begin(kFileMethods), std::end(kFileMethods),
                          [&](const FileMethod& m) { return m.name == method; });
  if (row == std::end(kFileMethods)) {
    Result<client::PageRoot> root = page_root(params);
    if (!root) co_return fail(std::move(root.error()));
    co_return fail("未知指令: " + method);
  }
  co_return co_await file_op(*row, std::move(params), std::move(gate), std::move(large), rt);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vt::workspace
