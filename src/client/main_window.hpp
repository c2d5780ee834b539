#pragma once
// The main window "main": lookup and bringing it to the front.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "shell/core/app.hpp"
#include "src/client/build_facts.hpp"

namespace vt::client {

// The window labelled "main", or nullptr. Main thread only.
std::shared_ptr<shell::Window> main_window(const shell::AppHandle& app);

// Restores, shows and focuses the main window (from a runtime task).
// {"actions": [...], "focused": true, "ok": true} or one of the two texts
// "客户端尚未就绪（AppHandle 未初始化）" (an empty handle) / "找不到主窗口".
boost::asio::awaitable<Result<nlohmann::json>> show_main_window(shell::AppHandle app);

}  // namespace vt::client
