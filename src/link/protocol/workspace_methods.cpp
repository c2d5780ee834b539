#include "src/link/protocol/workspace_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_text.hpp"
#include "runtime/text.hpp"
#include "src/client/config.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::app::protocol {

namespace fs = std::filesystem;

namespace {

// Component by component, byte for byte: /ws2 is not inside /ws, and a
// folder is not inside itself.
bool strictly_inside(const fs::path& p, const fs::path& base) {
  auto non_empty = [](const fs::path& x) {
    std::vector<std::string> parts;
    for (const auto& c : x) {
      if (!c.empty()) parts.push_back(c.string());
    }
    return parts;
  };
  auto pp = non_empty(p);
  auto bp = non_empty(base);
  return pp.size() > bp.size() && std::equal(bp.begin(), bp.end(), pp.begin());
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.string()); }

std::string refusal(const fs::path& base, const fs::path& asked) {
  return fmt::format("工作区必须位于 {} 之内，拒绝设置 {}（其他位置需经用户授权）", path_text(base), path_text(asked));
}

}  // namespace

Result<std::string> normalize_workspace_root(const std::string& page, const fs::path& folder, const fs::path& within) {
  if (auto made = platform::create_dirs(folder, platform::kOwnerOnlyDir); !made) {
    return fail("创建工作区目录失败: " + made.error().text());
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("工作区路径无效: {} ({})", path_text(folder), os_error_text(ec.value())));
  // A link inside the folder may lead elsewhere; judge where it really is.
  if (!strictly_inside(canonical, within)) return fail(refusal(within, canonical));
  std::string root = path_text(canonical);
  set_page_root(page, root);
  return root;
}

boost::asio::awaitable<Result<json::Json>> workspace_set(const json::Json& params) {
  const std::string* page_member = string_member(params, "page");
  if (page_member == nullptr || page_member->empty()) co_return fail("workspace.set 缺少 page 参数");
  std::string page = *page_member;
  const std::string* rel_member = string_member(params, "rel");
  std::string rel = rel_member != nullptr && !rel_member->empty() ? *rel_member
                                                                  : fmt::format("{}/{}", kAppFolderName, page);

  if (!platform::is_path_text(page) || !platform::is_path_text(rel)) {
    co_return fail("工作区路径无效: 含控制字符（如 NUL），拒绝设置");
  }

  auto home = platform::profile_dir();
  if (!home) co_return fail("无法获取用户主目录");
  std::replace(rel.begin(), rel.end(), '\\', '/');
  fs::path joined = *home / rel;

  // Judged before anything is created, on the real location of the part
  // that exists and the lexical form of the rest.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(*home / kAppFolderName, ec);
  if (ec) co_return fail(fmt::format("工作区路径无效: {} ({})", path_text(*home / kAppFolderName), os_error_text(ec.value())));
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec) co_return fail(fmt::format("工作区路径无效: {} ({})", path_text(joined), os_error_text(ec.value())));
  if (!strictly_inside(target, base)) co_return fail(refusal(base, target));

  auto root = normalize_workspace_root(page, joined, base);
  if (!root) co_return std::unexpected(root.error());

  {
    auto cfg = co_await client_config().lock();
    cfg->page_roots.insert_or_assign(page, *root);
    (void)save_config_file(*cfg, config_path());
  }
  co_return json::Json{{"ok", true}, {"page", page}, {"root", *root}};
}

json::Json workspace_list(const PageRoots& roots) { return json::Json{{"pages", roots.to_json()}}; }

json::Json config_get(const PageRoots& roots) {
  json::Json pages = roots.to_json();
  auto def = pages.find(kDefaultPage);
  std::string root = def != pages.end() && def->is_string() ? def->get<std::string>() : std::string();
  return json::Json{{"client_version", std::string(kVersion)}, {"pages", std::move(pages)}, {"workspace_root", root}};
}

boost::asio::awaitable<Result<json::Json>> method_workspace_set(const MethodCall& call) {
  co_return co_await workspace_set(call.params);
}

boost::asio::awaitable<Result<json::Json>> method_workspace_list(const MethodCall&) { co_return workspace_list(); }

boost::asio::awaitable<Result<json::Json>> method_config_get(const MethodCall&) { co_return config_get(); }

}  // namespace vt::app::protocol
