#pragma once
// The workspace and configuration methods of the control plane:
// `workspace.set`, `workspace.list` and `config.get`.
//
// A workspace root set from the control plane must lie strictly inside
// <profile>/veltrano/: any other folder would become a workspace of the
// control plane's choosing without the user's consent, so it is refused
// before anything is created or registered.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/dispatcher.hpp"

namespace vt::app::protocol {

// The folder under the profile that holds every page's workspace.
inline constexpr std::string_view kAppFolderName = "veltrano";

// {"ok": true, "page", "root"} or one of the texts "workspace.set 缺少 page 参数",
// "无法获取用户主目录", the refusal of a root outside the app folder, and
// the texts of normalize_workspace_root. Registers the root, then stores it
// in the configuration's page_roots (a failed save is ignored).
boost::asio::awaitable<Result<json::Json>> workspace_set(const json::Json& params);

// Creates `folder` with its parents, makes it canonical, checks it is still
// strictly inside `within` (already canonical), and registers it for
// `page`. Errors: "创建工作区目录失败: {}", "工作区路径无效: {} ({})".
[[nodiscard]] Result<std::string> normalize_workspace_root(const std::string& page, const std::filesystem::path& folder,
                                             const std::filesystem::path& within);

// {"pages": {page: root, ...}}.
json::Json workspace_list(const PageRoots& roots = page_roots());

// {"client_version", "pages", "workspace_root"} from one read of the registry.
json::Json config_get(const PageRoots& roots = page_roots());

// The three as method bodies.
boost::asio::awaitable<Result<json::Json>> method_workspace_set(const MethodCall& call);
boost::asio::awaitable<Result<json::Json>> method_workspace_list(const MethodCall& call);
boost::asio::awaitable<Result<json::Json>> method_config_get(const MethodCall& call);

}  // namespace vt::app::protocol
