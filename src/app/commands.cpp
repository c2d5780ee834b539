#include "src/app/commands.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/open_check.hpp"
#include "platform/path_text.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/refresh.hpp"
#include "src/link/status.hpp"
#include "src/link/ws_client.hpp"
#include "src/workspace/sandbox.hpp"

namespace vt::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kOpenFailed = "打开文件失败: {}";

// The picker runs from the main thread; its answer resumes the task.
asio::awaitable<std::optional<fs::path>> pick_folder(shell::AppHandle app) {
  auto init = [app](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    app.run_on_main([app, h] {
      app.services().pick_folder(shell::FileDialog{}, [h](std::optional<fs::path> chosen) {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h, chosen = std::move(chosen)]() mutable { (*h)(std::move(chosen)); });
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<fs::path>)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace

Result<fs::path> openable_path(const fs::path& path) {
  if (path.empty()) return fail("路径为空");
  if (!platform::is_path_text(path.native())) return fail("路径含控制字符");
  auto checked = platform::classify_for_open(path);
  if (!checked) return fail(checked.error().text());
  switch (checked->risk) {
    case platform::OpenRisk::None:
      return checked->target;
    case platform::OpenRisk::DesktopLauncher:
      return fail("出于安全考虑，不打开桌面启动器");
    case platform::OpenRisk::Executable:
    case platform::OpenRisk::ProgramWithoutExecBit:
      return fail("出于安全考虑，不打开可执行文件");
    case platform::OpenRisk::NotFileOrFolder:
      break;
  }
  return fail("不是普通文件或文件夹");
}

namespace {

// A token that cannot go into the connect address would be reported saved
// and never connect: refused as login and pairing refuse it, nothing kept.
std::optional<std::string> token_refused(const ConfigUpdate& u) {
  if (auto f = link::token_fault(u.token); f != link::TokenFault::None) return link::token_refusal("配置", "token", f);
  if (u.refresh_token) {
    if (auto f = link::token_fault(*u.refresh_token); f != link::TokenFault::None) {
      return link::token_refusal("配置", "refresh_token", f);
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<client::Reply> save_config(ConfigUpdate u) {
  if (auto refused = token_refused(u)) co_return fail(std::move(*refused));
  auto cfg = co_await client::client_config().lock();
  const bool session_change = (!u.ws_url.empty() && u.ws_url != cfg->ws_url) ||
                              (!u.token.empty() && u.token != cfg->token) ||
                              (u.refresh_token && !u.refresh_token->empty() && *u.refresh_token != cfg->refresh_token);
  if (!u.ws_url.empty()) cfg->ws_url = std::move(u.ws_url);
  if (!u.token.empty()) cfg->token = std::move(u.token);
  if (!u.workspace_path.empty()) cfg->workspace_path = std::move(u.workspace_path);
  if (u.refresh_token && !u.refresh_token->empty()) cfg->refresh_token = std::move(*u.refresh_token);
  Status saved = client::save_config_file(*cfg, client::config_path());
  // The session reads the in-memory values, saved or not.
  if (session_change) link::end_session_for_config_change();
  if (!saved) co_return fail(saved.error());
  client::register_page_roots(*cfg);
  co_return Json{{"ready", cfg->ready()}, {"success", true}};
}

asio::awaitable<client::Reply> save_workspace_path(std::string path) {
  if (!platform::is_path_text(path)) co_return fail("工作区路径无效: 含控制字符（如 NUL）");
  auto cfg = co_await client::client_config().lock();
  cfg->workspace_path = std::move(path);
  Status saved = client::save_config_file(*cfg, client::config_path());
  if (!saved) co_return fail(saved.error());
  client::register_page_roots(*cfg);
  co_return Json{{"success", true}};
}

asio::awaitable<client::Reply> cmd_open_file(client::CommandCall call) {
  auto path = call.args.text("path");
  if (!path) co_return fail(path.error());
  auto target = openable_path(*path);
  if (!target) co_return fail(fmt::format(kOpenFailed, target.error()));
  // What opens is what was checked: the resolved target, not the given text.
  if (Status opened = call.app.services().open_path(target->string()); !opened) {
    co_return fail(fmt::format(kOpenFailed, opened.error()));
  }
  co_return Json{{"success", true}};
}

asio::awaitable<client::Reply> cmd_get_status(client::CommandCall call) {
  auto state = client::app_state_of(call.app);
  co_return co_await link::build_status_report(*state, workspace::sandbox_rules(), client::page_roots());
}

asio::awaitable<client::Reply> cmd_save_config(client::CommandCall call) {
  ConfigUpdate u;
  auto ws_url = call.args.text("wsUrl");
  if (!ws_url) co_return fail(ws_url.error());
  auto token = call.args.text("token");
  if (!token) co_return fail(token.error());
  auto workspace = call.args.text("workspacePath");
  if (!workspace) co_return fail(workspace.error());
  auto refresh = call.args.optional_text("refreshToken");
  if (!refresh) co_return fail(refresh.error());
  u.ws_url = std::move(*ws_url);
  u.token = std::move(*token);
  u.workspace_path = std::move(*workspace);
  u.refresh_token = std::move(*refresh);
  co_return co_await save_config(std::move(u));
}

asio::awaitable<client::Reply> cmd_choose_folder(client::CommandCall call) {
  std::optional<fs::path> chosen = co_await pick_folder(call.app);
  if (!chosen) co_return Json{{"cancelled", true}, {"path", nullptr}};
  co_return Json{{"path", chosen->string()}};
}

asio::awaitable<client::Reply> cmd_save_workspace_path(client::CommandCall call) {
  auto path = call.args.text("workspacePath");
  if (!path) co_return fail(path.error());
  co_return co_await save_workspace_path(std::move(*path));
}

}  // namespace vt::app
