#pragma once
// The workspace and configuration methods of the control plane:
// `workspace.set`, `workspace.list` and `config.get`.
//
// A workspace root set from the control plane lies strictly inside
// <profile>/veltrano/, or the user allowed it: any other folder would become
// a workspace of the control plane's choosing without the user's consent.
// The question is asked before anything is created or registered; without
// a way to ask, such a root is refused.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/dispatcher.hpp"

namespace vt::link::protocol {

// The folder under the profile that holds every page's workspace.
inline constexpr std::string_view kAppFolderName = "veltrano";

// Asks the user whether `folder` (canonical, outside the app folder) may
// become a workspace, and makes it once allowed. Success: the folder,
// canonical and existing; otherwise the ready-to-show refusal. May wait
// for the user.
using OutsideRootQuestion = std::function<boost::asio::awaitable<Result<std::string>>(std::string folder)>;

// {"ok": true, "page", "root"} or one of the texts "workspace.set 缺少 page 参数",
// "无法获取用户主目录", the refusal of a root outside the app folder (the
// question's own text, or without a question the fixed refusal), and the
// texts of make_workspace_root; the app folder itself is refused. Registers the root, then stores it in
// the configuration's page_roots (a failed save is ignored).
boost::asio::awaitable<Result<json::Json>> workspace_set(const json::Json& params,
                                                         OutsideRootQuestion ask_outside = {});

// Where a created root must really be: strictly inside the app folder, or
// exactly the folder the user allowed. Both paths canonical.
class RootPlace {
 public:
  static RootPlace strictly_inside(std::filesystem::path base) { return RootPlace(std::move(base), false); }
  static RootPlace exactly(std::filesystem::path allowed) { return RootPlace(std::move(allowed), true); }
  [[nodiscard]] bool holds(const std::filesystem::path& canonical) const;
  [[nodiscard]] std::string refusal(const std::filesystem::path& canonical) const;

 private:
  RootPlace(std::filesystem::path p, bool exact) : path_(std::move(p)), exact_(exact) {}
  std::filesystem::path path_;
  bool exact_;
};

// Makes `target` (canonical, strictly inside the canonical `app_folder`)
// with its missing parents beneath the app folder, following no link at any
// name, checks that it is still strictly inside, and registers it for
// `page`. Errors: "创建工作区目录失败: {}", "工作区路径无效: {} ({})", the
// refusal of a place outside the app folder.
[[nodiscard]] Result<std::string> make_workspace_root(const std::string& page, const std::filesystem::path& app_folder,
                                                      const std::filesystem::path& target);

// {"pages": {page: root, ...}}.
json::Json workspace_list(const client::PageRoots& roots = client::page_roots());

// {"client_version", "pages", "workspace_root"} from one read of the registry.
json::Json config_get(const client::PageRoots& roots = client::page_roots());

// The bodies of workspace.list and config.get; workspace.set's row is
// assembled with its question where the grant service is known.
boost::asio::awaitable<Result<json::Json>> method_workspace_list(const MethodCall& call);
boost::asio::awaitable<Result<json::Json>> method_config_get(const MethodCall& call);

}  // namespace vt::link::protocol
