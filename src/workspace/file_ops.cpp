#include "src/workspace/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "platform/fd.hpp"
#include "platform/path_model.hpp"
#include "runtime/base64.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "src/client/page_roots.hpp"

namespace vt::app {

namespace {

namespace fs = std::filesystem;
using host::GrantOp;
using json::Json;
using platform::UniqueFd;

constexpr std::array<std::string_view, 7> kMethods = {"file.read",   "file.write", "file.stat", "file.exists",
                                                      "file.delete", "dir.list",   "dir.mkdir"};

// A member of the params object; none when absent or when params is not
// an object (which counts as an empty one).
const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& params, const char* key) {
  const Json* v = member(params, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::unexpected<std::string> fail_os(std::string_view what, int err) {
  return fail(std::string(what) + os_error_text(err));
}

// Whole seconds since 1970; a time before it counts as 0.
std::uint64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// The errno a read or write of an item of this type gets; 0 for a regular
// file. Pipes and devices are never opened for their data: one could
// block, another never end.
int not_regular_err(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISDIR(mode)) return EISDIR;
  return EINVAL;
}

// The type check before the open, so that a FIFO or a device is not even
// opened; a link (only a race puts one here) is left to O_NOFOLLOW.
int precheck_type(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return 0;
  return not_regular_err(st.st_mode);
}

Result<Json> read_file(const std::string& target) {
  constexpr std::string_view kFailed = "读取失败: ";
  if (int err = precheck_type(target); err != 0) return fail_os(kFailed, err);
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail_os(kFailed, errno);
  // Type, size hint and time all come from the descriptor that is read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os("元数据失败: ", errno);
  if (int err = not_regular_err(st.st_mode); err != 0) return fail_os(kFailed, err);

  // Bytes, not text: the reply frame encodes them once, in place.
  Json::binary_t::container_type bytes;
  // One byte past the reported size finds the end in one more read.
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(kFailed, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return Json{{"content", Json::binary(std::move(bytes))}, {"mtime", mtime_secs(st)}, {"size", got}};
}

Result<Json> write_file(const std::string& target, std::string_view bytes) {
  constexpr std::string_view kFailed = "写入失败: ";
  if (std::string parent = platform::parent_dir_of(target); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail_os("创建目录失败: ", ec.value());
  }
  if (int err = precheck_type(target); err != 0) return fail_os(kFailed, err);
  // No O_TRUNC at the open: the file is emptied only once it is known to be
  // a regular file. O_NONBLOCK keeps a FIFO that appears meanwhile from
  // holding the request.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return fail_os(kFailed, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(kFailed, errno);
  if (int err = not_regular_err(st.st_mode); err != 0) return fail_os(kFailed, err);
  if (::ftruncate(fd.get(), 0) != 0 || !platform::write_all(fd.get(), bytes)) return fail_os(kFailed, errno);
  return Json{{"size", bytes.size()}};
}

Result<Json> stat_item(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail_os("stat 失败: ", errno);
  const bool dir = S_ISDIR(st.st_mode);
  const std::uint64_t size = dir ? 0 : static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return Json{{"is_dir", dir}, {"mtime", mtime_secs(st)}, {"size", size}};
}

Result<Json> make_dir(const std::string& target, const std::string& path) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail_os("创建目录失败: ", ec.value());
  return Json{{"path", path}, {"success", true}};
}

Result<Json> delete_item(const std::string& target, const std::string& path) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("删除失败：目标不存在: " + path);
  if (auto moved = delete_to_recycle_bin(target); !moved) return fail(moved.error());
  return Json{{"path", path}, {"recycled", true}, {"success", true}};
}

// ----- listings --------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string join_name(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The two lists of a reply, names in the order they were found.
struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;

  Json to_json() const {
    Json d = Json::array();
    Json f = Json::array();
    for (const auto& n : dirs) d.push_back(text::to_valid_utf8(n));
    for (const auto& n : files) f.push_back(text::to_valid_utf8(n));
    return Json{{"dirs", std::move(d)}, {"files", std::move(f)}};
  }
};

// Calls `each`(name, metadata or null) for every entry of an open folder, in
// the order the file system gives them; a failing read ends the listing.
template <class Each>
void for_each_entry(DIR* d, Each&& each) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) return;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool ok = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0;
    each(name, ok ? &st : nullptr);
  }
}

bool is_dir(const struct stat* st) { return st != nullptr && S_ISDIR(st->st_mode); }

Result<Json> list_flat(const std::string& folder) {
  DirHandle d(::opendir(folder.c_str()));
  if (!d) return fail_os("读取目录失败: ", errno);
  Listing out;
  for_each_entry(d.get(), [&](std::string_view name, const struct stat* st) {
    (is_dir(st) ? out.dirs : out.files).emplace_back(name);
  });
  return out.to_json();
}

// A folder on the way from the listed one down to the folder being read.
struct WalkStep {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const WalkStep> up;
};

bool on_walk(const WalkStep* step, const struct stat& st) {
  for (; step != nullptr; step = step->up.get()) {
    if (step->dev == st.st_dev && step->ino == st.st_ino) return true;
  }
  return false;
}

// Depth first, the folder found last read next; a folder that cannot be
// read is passed over, the listed one included. A folder already on the
// way down (a link back up) is listed but not entered again.
Json list_recursive(const std::string& folder) {
  struct Pending {
    std::string full;
    std::string rel;
    std::shared_ptr<const WalkStep> way;
  };
  std::vector<Pending> stack;
  struct stat top {};
  std::shared_ptr<const WalkStep> start;
  if (::stat(folder.c_str(), &top) == 0) start = std::make_shared<const WalkStep>(WalkStep{top.st_dev, top.st_ino, nullptr});
  stack.push_back(Pending{folder, {}, std::move(start)});
  Listing out;
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    DirHandle d(::opendir(cur.full.c_str()));
    if (!d) continue;
    for_each_entry(d.get(), [&](std::string_view name, const struct stat* st) {
      std::string rel = cur.rel.empty() ? std::string(name) : cur.rel + "/" + std::string(name);
      if (!is_dir(st)) {
        out.files.push_back(std::move(rel));
        return;
      }
      out.dirs.push_back(rel);
      if (on_walk(cur.way.get(), *st)) return;
      stack.push_back(Pending{join_name(cur.full, name), std::move(rel),
                              std::make_shared<const WalkStep>(WalkStep{st->st_dev, st->st_ino, cur.way})});
    });
  }
  return out.to_json();
}

// The folder text of dir.list: the path when it holds more than blanks
// (taken as sent), else the workspace root.
std::string listed_folder(const Json& params, const std::string& root) {
  const std::string* path = text_member(params, "path");
  if (path != nullptr && !text::trim_unicode(*path).empty()) return *path;
  return root;
}

// file.exists: only checks, never asks; any refusal reads as absent.
Json exists_reply(const GrantGate& gate, const std::string& root, const std::string& path) {
  auto checked = host::resolve_grant_path(*gate.store, root, path, gate.env->sandbox_rules(), 0);
  struct stat st {};
  const bool exists = checked && ::stat(checked->c_str(), &st) == 0;
  return Json{{"exists", exists}};
}

GrantOp op_of(std::string_view method) {
  if (method == "file.delete") return GrantOp::Delete;
  if (method == "dir.mkdir" || method == "file.write") return GrantOp::Write;
  if (method == "dir.list") return GrantOp::List;
  return GrantOp::Read;
}

}  // namespace

std::string trash_refusal_text(std::string_view path, const platform::TrashError& e) {
  const std::string t = text::to_valid_utf8(path);
  switch (e.kind) {
    case platform::TrashRefusal::NotAbsolute:
      return fmt::format("删除已拒绝：路径解析异常（{} ⇒ {}），为安全起见不执行", t, t);
    case platform::TrashRefusal::Network:
      return fmt::format("删除已拒绝：{} 位于网络位置，无法保证进入本机回收站（可找回），请手工删除", t);
    case platform::TrashRefusal::NotFixed:
      return fmt::format(
          "删除已拒绝：{} 所在卷 {} 不是本机固定盘（卷类型 {}）—— 无法保证进回收站可找回，请手工删除"
          "（DRIVE_REMOTE=4 / DRIVE_REMOVABLE=2）",
          t, text::to_valid_utf8(e.mount_point), e.volume_type);
    case platform::TrashRefusal::Failed:
      break;
  }
  return fmt::format("删除失败：移入回收站被系统拒绝（错误码 {}）：{}", e.err, t);
}

Status delete_to_recycle_bin(std::string_view path) {
  auto moved = platform::move_to_trash(path);
  if (!moved) return fail(trash_refusal_text(path, moved.error()));
  log::info(kFileOpsTarget, "[file] 已移入回收站：{}", text::to_valid_utf8(path));
  return {};
}

namespace {

// File-system work and large decodes go to the blocking pool, so the
// session's thread stays free for the requests behind this one. (One
// coroutine per result type: g++ 12 misreads the frames of a coroutine that
// awaits several instantiations.)
boost::asio::awaitable<Result<Json>> on_pool(std::function<Result<Json>()> work) {
  co_return co_await Runtime::global().run_blocking(std::move(work));
}
boost::asio::awaitable<std::optional<std::string>> on_pool_decode(std::string_view text) {
  std::function<std::optional<std::string>()> work = [text] { return base64::decode(text); };
  co_return co_await Runtime::global().run_blocking(std::move(work));
}

}  // namespace

// g++ 12 reports its own coroutine frame of this function as freed by a
// mismatched operator delete once it awaits the pool (a false report: the
// frame is allocated and freed by the same awaitable frame base).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result<Json>> file_op(std::string method, Json params, GrantGate gate,
                                             json::LargeStrings large) {
  const std::string* page_text = text_member(params, "page");
  const std::string page(page_or_default(page_text != nullptr ? std::string_view(*page_text) : std::string_view()));
  const std::string root = lookup_page_root(page);
  if (root.empty()) co_return fail(fmt::format("客户端未配置工作区路径（page={}）", page));
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) co_return fail("未知指令: " + method);

  if (method == "dir.list") {
    const Json* recursive = member(params, "recursive");
    const bool deep = recursive != nullptr && recursive->is_boolean() && recursive->get<bool>();
    VT_CO_TRY(std::string folder, co_await resolve_target_path(gate, root, listed_folder(params, root), GrantOp::List));
    std::function<Result<Json>()> list = [deep, folder = std::move(folder)]() -> Result<Json> {
      if (deep) return list_recursive(folder);
      return list_flat(folder);
    };
    co_return co_await on_pool(std::move(list));
  }

  const std::string* path_text = text_member(params, "path");
  if (path_text == nullptr) co_return fail("缺少 path 参数");
  const std::string path = *path_text;
  if (method == "file.exists") co_return exists_reply(gate, root, path);

  // A bad write is refused before the grant flow can raise a question.
  std::string bytes;
  if (method == "file.write") {
    std::optional<std::string_view> content = large.find("content");
    if (!content) {
      if (const std::string* text = text_member(params, "content"); text != nullptr) content = *text;
    }
    if (!content) co_return fail("缺少 content 参数");
    std::optional<std::string> decoded = co_await on_pool_decode(*content);
    if (!decoded) co_return fail("content 不是合法 base64");
    bytes = std::move(*decoded);
  }

  VT_CO_TRY(std::string target, co_await resolve_target_path(gate, root, path, op_of(method)));
  std::function<Result<Json>()> finish = [method = std::move(method), target = std::move(target), path,
                                          bytes = std::move(bytes)]() -> Result<Json> {
    if (method == "file.read") return read_file(target);
    if (method == "file.write") return write_file(target, bytes);
    if (method == "file.stat") return stat_item(target);
    if (method == "dir.mkdir") return make_dir(target, path);
    return delete_item(target, path);
  };
  co_return co_await on_pool(std::move(finish));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vt::app
