#include "src/app/setup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/config.hpp"
#include "src/app/ipc_bridge.hpp"
#include "src/app/methods.hpp"
#include "src/client/app_state.hpp"
#include "src/client/env_policy.hpp"
#include "src/link/nav.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/product.hpp"
#include "src/client/vt_log.hpp"
#include "src/grants/grant_service.hpp"
#include "src/link/ws_client.hpp"
#include "src/updates/compat.hpp"
#include "src/updates/startup_update.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/workspace/sandbox.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::app {

void report_switches() {
  const EnvPairs& removed = stripped_env_overrides();
  if (removed.empty()) {
    log_append("sys", "[开关收口] 环境干净：未发现外部 VT_* 行为开关");
  } else {
    for (const auto& [name, value] : removed) {
      // The value itself never reaches the log: it may be a secret.
      log_append("sys", fmt::format("[开关收口] 摘除环境变量 {}（原值 {} 字节）—— 生产环境不接受外部行为开关", name,
                                    value.size()));
    }
  }
  std::string joined;
  for (const auto& [name, value] : snapshot_behavior_switches()) {
    if (!joined.empty()) joined += "; ";
    joined += name + "=" + value;
  }
  log_append("sys", "[开关收口] 生效值：" + joined);
}

namespace {

// The first load of the window, from shown on screen to the page's load
// finished, once (start-up time in the log; the memory benchmark reads it).
// False while the window was not yet shown.
bool report_first_load(const shell::Window& w) {
  auto shown = w.shown_at();
  if (!shown) return false;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *shown);
  log::info(target::lib, "[nav] 首次加载完成: {:.1f} ms（窗口显示至页面加载完成）", static_cast<double>(us.count()) / 1000.0);
  return true;
}

Status create_main_window(const shell::AppHandle& app) {
  shell::WindowSpec desc;
  desc.label = kMainWindowLabel;
  desc.title = kMainWindowTitle;
  desc.width = 1280;
  desc.height = 800;
  desc.min_width = 900;
  desc.min_height = 600;
  desc.url = "index.html";
  desc.init_scripts.emplace_back(ipc_bridge_script());
  desc.on_navigation = [app](const std::string& url) { return on_navigation(app, url); };
  desc.on_page_load = [app, first = std::make_shared<bool>(true)](shell::Window& w, const std::string& url,
                                                                  shell::LoadEvent ev) {
    if (ev == shell::LoadEvent::Finished && *first) *first = !report_first_load(w);
    on_page_load(app, url);
  };
  desc.on_download = &on_download;
  if (auto w = app.create_window(std::move(desc)); !w) return fail("创建主窗口失败: " + w.error());
  return {};
}

// The saved variant without waiting: a held lock counts as none saved.
std::string saved_variant_now() {
  auto g = client_config().try_lock();
  if (!g) return {};
  return (*g)->variant;
}

void settle_variant(const std::optional<std::filesystem::path>& resource_dir) {
  std::string saved = saved_variant_now();
  std::string name = choose_variant_name(platform::env_get("VT_PRODUCT_VARIANT"), saved);
  const ProductVariant& v = settle_product_variant(resource_dir, name);
  log::info(target::product, "{}", effective_variant_line(v));
}

void start_exec_host_thread() {
  try {
    std::thread(try_start_exec_host).detach();
  } catch (const std::system_error& e) {
    log::warn(target::lib, "[runtime] 拉起执行宿主失败（将回退系统运行时）: {}", e.what());
  }
}

ClientConfig config_copy() {
  auto g = client_config().lock_blocking();
  return *g;
}

}  // namespace

Status run_setup(const shell::AppHandle& app) {
  // 1-3. The handle is passed to what needs it; the environment policy's report.
  report_switches();

  // 4. The grant service: the handle for its dialogs, then the native-ask watcher.
  start_grant_service(app);

  // 5-6. The version handshake (after 4 s) and the start-up update check
  // (after 6 s), detached.
  Runtime::global().spawn(version_handshake_task(app));
  Runtime::global().spawn(update_check_task(app));

  // 7-8. The probe listener exists before the first page loads.
  install_ipc_probe(app);
  if (auto st = create_main_window(app); !st) return st;

  // 9-10. Resource folder (the executable's folder here) and product variant.
  std::optional<std::filesystem::path> resource_dir = platform::executable_dir();
  settle_variant(resource_dir);

  // 11. Sandbox rules, with the file of the exec data folder.
  init_sandbox_rules();

  // 12. Sidecar; the exec host starts on a plain thread of its own and setup
  // goes on without it.
  if (init_sidecar_paths(resource_dir)) start_exec_host_thread();

  // 13. The WebSocket decision uses this snapshot's ws_url.
  const std::string ws_url = config_copy().ws_url;

  // 14. Page roots.
  register_page_roots(config_copy());

  // 15. A saved global workspace path is emptied at every start.
  {
    auto g = client_config().lock_blocking();
    if (!g->workspace_path.empty()) {
      g->workspace_path.clear();
      save_config_or_log(*g, config_path(), "清空全局工作区路径");
    }
  }

  // 16. The WebSocket session, when a URL is configured.
  if (!ws_url.empty()) {
    auto state = app.state<AppState>();
    if (!state) return fail("AppState is not managed");
    Runtime::global().spawn(run_ws_client(state->connected, client_dispatcher(app)));
  }

  // 17. Navigation, only with a saved token.
  ClientConfig cfg = config_copy();
  if (!cfg.token.empty()) {
    std::string base = http_base_from_ws(cfg.ws_url);
    if (text::trim_unicode(base).empty()) base = production_origin();
    Runtime::global().spawn(nav_task(app, std::move(base), std::move(cfg.token)));
  }
  return {};
}

}  // namespace vt::app
