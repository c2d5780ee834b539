#include "src/link/protocol/workspace_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
#include "runtime/text.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::link::protocol {

namespace fs = std::filesystem;

namespace {

// Name by name, byte for byte: /ws2 is not inside /ws, and a folder is not
// inside itself.
bool strictly_inside(const fs::path& p, const fs::path& base) {
  return platform::path_inside(p.string(), base.string()) && !platform::path_equals(p.string(), base.string());
}

using text::path_text;

// A page's default folder is its name below the app folder: a name that
// normalises to nothing or climbs ("/", ".", "a/..", "..") would make the
// app folder itself, or a folder above it, that page's workspace.
bool names_a_folder_of_its_own(std::string_view page) {
  const std::string folder =
      platform::lexical_normalize(std::string(kAppFolderName) + "/" + platform::incoming_slashes(page));
  return platform::path_inside(folder, kAppFolderName) && !platform::path_equals(folder, kAppFolderName);
}

std::string refusal(const fs::path& base, const fs::path& asked) {
  return fmt::format("工作区必须位于 {} 之内，拒绝设置 {}（其他位置需经用户授权）", path_text(base), path_text(asked));
}

}  // namespace

bool RootPlace::holds(const fs::path& canonical) const {
  return exact_ ? platform::path_equals(canonical.string(), path_.string())
                : protocol::strictly_inside(canonical, path_);
}

std::string RootPlace::refusal(const fs::path& canonical) const {
  if (exact_) return fmt::format("工作区路径无效: {} (不是已授权的位置 {})", path_text(canonical), path_text(path_));
  return protocol::refusal(path_, canonical);
}

namespace {

// `folder`, which exists, made canonical, checked against `place` and
// registered for `page`.
Result<std::string> register_workspace_root(const std::string& page, const fs::path& folder, const RootPlace& place) {
  auto real = platform::canonical_existing(folder.string());
  if (!real) return fail(fmt::format("工作区路径无效: {} ({})", path_text(folder), real.error().text()));
  const fs::path canonical(*real);
  // A link inside the folder may lead elsewhere; judge where it really is.
  if (!place.holds(canonical)) return fail(place.refusal(canonical));
  std::string root = path_text(canonical);
  client::set_page_root(page, root);
  return root;
}

}  // namespace

Result<std::string> make_workspace_root(const std::string& page, const fs::path& app_folder, const fs::path& target) {
  const std::string rel = target.lexically_relative(app_folder).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return fail(refusal(app_folder, target));
  // The app folder itself by its canonical path, then what is missing
  // beneath it, no link followed at any name: a name swapped for a link
  // since it was judged makes nothing elsewhere.
  auto made = [&]() -> SysResult<void> {
    auto parent =
        VT_TRY(platform::ConfinedDir::open_exact(app_folder.parent_path().string(), platform::LinkRule::None));
    VT_TRY(parent.make_dirs(app_folder.filename().string(), platform::kOwnerOnlyDir));
    auto app = VT_TRY(platform::ConfinedDir::open_exact(app_folder.string(), platform::LinkRule::None));
    return app.make_dirs(rel, platform::kOwnerOnlyDir);
  }();
  if (!made) return fail("创建工作区目录失败: " + made.error().text());
  return register_workspace_root(page, target, RootPlace::strictly_inside(app_folder));
}

boost::asio::awaitable<Result<json::Json>> workspace_set(const json::Json& params, OutsideRootQuestion ask_outside) {
  const std::string* page_member = string_member(params, "page");
  if (page_member == nullptr || page_member->empty()) co_return fail("workspace.set 缺少 page 参数");
  std::string page = *page_member;
  const std::string* rel_member = string_member(params, "rel");
  const bool default_rel = rel_member == nullptr || rel_member->empty();
  std::string rel = default_rel ? fmt::format("{}/{}", kAppFolderName, page) : *rel_member;

  if (!platform::is_path_text(page) || !platform::is_path_text(rel)) {
    co_return fail("工作区路径无效: 含控制字符（如 NUL），拒绝设置");
  }
  if (default_rel && !names_a_folder_of_its_own(page)) {
    co_return fail(
        fmt::format("工作区路径无效: 页面名 {} 规范化后为空或指向上级目录，不能作为工作区目录名，拒绝设置", page));
  }

  auto home = platform::profile_dir();
  if (!home) co_return fail("无法获取用户主目录");
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Taken on the text, as every path is judged: ".." after a link never
  // climbs out through it, and what is created is what was judged.
  const fs::path joined(platform::lexical_normalize((*home / rel).string()));

  // Judged before anything is created, on the real location of the part
  // that exists and the lexical form of the rest.
  auto app_folder = platform::canonicalize_path((*home / kAppFolderName).string());
  if (!app_folder) {
    co_return fail(
        fmt::format("工作区路径无效: {} ({})", path_text(*home / kAppFolderName), app_folder.error().text()));
  }
  auto real = platform::canonicalize_path(joined.string());
  if (!real) co_return fail(fmt::format("工作区路径无效: {} ({})", path_text(joined), real.error().text()));
  const fs::path base(app_folder->path);
  const fs::path target(real->path);
  // The app folder holds every page's folder: it is no page's workspace.
  if (platform::path_equals(target.string(), base.string())) {
    co_return fail(fmt::format(
        "工作区路径无效: {} 是应用目录本身（所有页面的工作区都在其中），不能作为工作区，拒绝设置", path_text(target)));
  }
  Result<std::string> root;
  if (strictly_inside(target, base)) {
    root = make_workspace_root(page, base, target);
  } else {
    if (!ask_outside) co_return fail(refusal(base, target));
    // The user is asked about the folder that would really be created.
    auto question = ask_outside(real->path);
    Result<std::string> allowed = co_await std::move(question);
    if (!allowed) co_return fail(allowed.error());
    // The question made the folder beneath what it judged; making it again
    // by its path would follow a link put on the way since.
    root = register_workspace_root(page, *allowed, RootPlace::exactly(*allowed));
  }
  if (!root) co_return std::unexpected(root.error());

  {
    auto cfg = co_await client::client_config().lock();
    cfg->page_roots.insert_or_assign(page, *root);
    client::save_config_or_log(*cfg, client::config_path(), "设置页面根目录");
  }
  co_return json::Json{{"ok", true}, {"page", page}, {"root", *root}};
}

json::Json workspace_list(const client::PageRoots& roots) { return json::Json{{"pages", roots.to_json()}}; }

json::Json config_get(const client::PageRoots& roots) {
  json::Json pages = roots.to_json();
  auto def = pages.find(client::kDefaultPage);
  std::string root = def != pages.end() && def->is_string() ? def->get<std::string>() : std::string();
  return json::Json{
      {"client_version", std::string(client::kVersion)}, {"pages", std::move(pages)}, {"workspace_root", root}};
}

boost::asio::awaitable<Result<json::Json>> method_workspace_list(const MethodCall&) { co_return workspace_list(); }

boost::asio::awaitable<Result<json::Json>> method_config_get(const MethodCall&) { co_return config_get(); }

}  // namespace vt::link::protocol
