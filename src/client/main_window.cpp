#include "src/client/main_window.hpp"

namespace vt::client {

std::shared_ptr<shell::Window> main_window(const shell::AppHandle& app) { return app.get_window(kMainWindowLabel); }

boost::asio::awaitable<Result<nlohmann::json>> show_main_window(shell::AppHandle handle) {
  if (!handle) co_return fail("客户端尚未就绪（AppHandle 未初始化）");
  // Window questions and actions belong to the main thread. The lambda is
  // named: g++ 12 destroys a capturing closure temporary of a co_await
  // expression twice.
  auto focus = [handle]() -> Result<nlohmann::json> {
    auto w = main_window(handle);
    if (!w) return fail("找不到主窗口");
    nlohmann::json actions = nlohmann::json::array();
    if (w->is_minimized()) {
      (void)w->unminimize();
      actions.push_back("unminimize");
    }
    if (!w->is_visible()) {
      (void)w->show();
      actions.push_back("show");
    }
    (void)w->set_focus();
    actions.push_back("focus");
    return nlohmann::json{{"actions", actions}, {"focused", true}, {"ok", true}};
  };
  co_return co_await handle.on_main(std::move(focus));
}

}  // namespace vt::client
