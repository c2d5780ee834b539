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
#include "src/app/ipc_bridge.hpp"
#include "src/app/methods.hpp"
#include "src/client/app_state.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/config.hpp"
#include "src/client/env_policy.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/product.hpp"
#include "src/client/vt_log.hpp"
#include "src/grants/grant_service.hpp"
#include "src/link/nav.hpp"
#include "src/link/ws_client.hpp"
#include "src/updates/compat.hpp"
#include "src/updates/startup_update.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/workspace/sandbox.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::app {

void report_switches() {
  const client::EnvPairs& removed = client::stripped_env_overrides();
  if (removed.empty()) {
    client::log_append("sys", "[开关收口] 环境干净：未发现外部 VT_* 行为开关");
  } else {
    for (const auto& [name, value] : removed) {
      // The value itself never reaches the log: it may be a secret.
      client::log_append("sys", fmt::format("[开关收口] 摘除环境变量 {}（原值 {} 字节）—— 生产环境不接受外部行为开关",
                                            name, value.size()));
    }
  }
  std::string joined;
  for (const auto& [name, value] : client::snapshot_behavior_switches()) {
    if (!joined.empty()) joined += "; ";
    joined += name + "=" + value;
  }
  client::log_append("sys", "[开关收口] 生效值：" + joined);
}

namespace {

// The first load of the window, from shown on screen to the page's load
// finished, once (start-up time in the log; the memory benchmark reads it).
// False while the window was not yet shown.
bool report_first_load(const shell::Window& w) {
  auto shown = w.shown_at();
  if (!shown) return false;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *shown);
  log::info(client::target::lib, "[nav] 首次加载完成: {:.1f} ms（窗口显示至页面加载完成）",
            static_cast<double>(us.count()) / 1000.0);
  return true;
}

Status create_main_window(const shell::AppHandle& app) {
  shell::WindowSpec desc;
  desc.label = client::kMainWindowLabel;
  desc.title = client::kMainWindowTitle;
  desc.width = 1280;
  desc.height = 800;
  desc.min_width = 900;
  desc.min_height = 600;
  desc.url = "index.html";
  desc.init_scripts.emplace_back(ipc_bridge_script());
  desc.on_navigation = [app](const std::string& url) { return on_navigation(app, url); };
  desc.leaves_window = &leaves_window;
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
  auto g = client::client_config().try_lock();
  if (!g) return {};
  return (*g)->variant;
}

void settle_variant(const std::optional<std::filesystem::path>& resource_dir) {
  std::string saved = saved_variant_now();
  std::string name = client::choose_variant_name(platform::env_get("VT_PRODUCT_VARIANT"), saved);
  const client::ProductVariant& v = client::settle_product_variant(resource_dir, name);
  log::info(client::target::product, "{}", client::effective_variant_line(v));
}

void start_exec_host_thread() {
  try {
    std::thread([] { workspace::try_start_exec_host(workspace::sidecar_paths()); }).detach();
  } catch (const std::system_error& e) {
    log::warn(client::target::lib, "[runtime] 拉起执行宿主失败（将回退系统运行时）: {}", e.what());
  }
}

client::ClientConfig config_copy() {
  auto g = client::client_config().lock_blocking();
  return *g;
}

// What the steps hand on to the ones after them.
struct SetupState {
  const shell::AppHandle& app;
  std::optional<std::filesystem::path> resource_dir;
  std::string ws_url;  // the snapshot the WebSocket decision uses
};

// The environment policy's report (the handle reaches what needs it as an argument).
Status report_switches_step(SetupState&) {
  report_switches();
  return {};
}

// The handle for the grant dialogs, then the native-ask watcher.
Status grant_service_step(SetupState& s) {
  grants::start_grant_service(s.app);
  return {};
}

// The version handshake (after 4 s) and the start-up update check (after 6 s), detached.
Status update_tasks_step(SetupState& s) {
  Runtime::global().spawn(updates::version_handshake_task(s.app));
  Runtime::global().spawn(updates::update_check_task(s.app));
  return {};
}

// The probe listener exists before the first page loads.
Status ipc_probe_step(SetupState& s) {
  install_ipc_probe(s.app);
  return {};
}

Status main_window_step(SetupState& s) { return create_main_window(s.app); }

// The resource folder is the executable's folder.
Status product_variant_step(SetupState& s) {
  s.resource_dir = platform::executable_dir();
  settle_variant(s.resource_dir);
  return {};
}

// With the file of the exec data folder.
Status sandbox_rules_step(SetupState&) {
  workspace::init_sandbox_rules();
  return {};
}

// The exec host starts on a plain thread of its own; setup goes on without it.
Status sidecar_step(SetupState& s) {
  if (workspace::init_sidecar_paths(s.resource_dir)) start_exec_host_thread();
  return {};
}

// Taken before the page roots and the cleared workspace path are saved.
Status ws_url_step(SetupState& s) {
  s.ws_url = config_copy().ws_url;
  return {};
}

Status page_roots_step(SetupState&) {
  register_page_roots(config_copy());
  return {};
}

// A saved global workspace path is emptied at every start.
Status clear_workspace_path_step(SetupState&) {
  auto g = client::client_config().lock_blocking();
  if (!g->workspace_path.empty()) {
    g->workspace_path.clear();
    client::save_config_or_log(*g, client::config_path(), "清空全局工作区路径");
  }
  return {};
}

// The WebSocket session, when a URL is configured.
Status ws_session_step(SetupState& s) {
  if (s.ws_url.empty()) return {};
  auto state = s.app.state<client::AppState>();
  if (!state) return fail("AppState is not managed");
  Runtime::global().spawn(link::run_ws_client(state->connected, client_dispatcher(s.app)));
  return {};
}

// Navigation, only with a saved token.
Status navigation_step(SetupState& s) {
  client::ClientConfig cfg = config_copy();
  if (cfg.token.empty()) return {};
  std::string base = client::http_base_from_ws(cfg.ws_url);
  if (text::trim_unicode(base).empty()) base = client::production_origin();
  Runtime::global().spawn(link::nav_task(s.app, std::move(base), std::move(cfg.token)));
  return {};
}

enum class OnFailure { StopsStart, GoesOn };

struct SetupStep {
  std::string_view name;
  OnFailure on_failure;
  Status (*run)(SetupState& s);
};

// In the order they run; each runs once.
constexpr SetupStep kSetupSteps[] = {
    {"report_switches", OnFailure::GoesOn, &report_switches_step},
    {"grant_service", OnFailure::GoesOn, &grant_service_step},
    {"update_tasks", OnFailure::GoesOn, &update_tasks_step},
    {"ipc_probe", OnFailure::GoesOn, &ipc_probe_step},
    {"main_window", OnFailure::StopsStart, &main_window_step},
    {"product_variant", OnFailure::GoesOn, &product_variant_step},
    {"sandbox_rules", OnFailure::GoesOn, &sandbox_rules_step},
    {"sidecar", OnFailure::GoesOn, &sidecar_step},
    {"ws_url", OnFailure::GoesOn, &ws_url_step},
    {"page_roots", OnFailure::GoesOn, &page_roots_step},
    {"clear_workspace_path", OnFailure::GoesOn, &clear_workspace_path_step},
    {"ws_session", OnFailure::StopsStart, &ws_session_step},
    {"navigation", OnFailure::GoesOn, &navigation_step},
};

}  // namespace

Status run_setup(const shell::AppHandle& app) {
  SetupState state{app, std::nullopt, {}};
  for (const SetupStep& step : kSetupSteps) {
    Status st = step.run(state);
    if (st) continue;
    if (step.on_failure == OnFailure::StopsStart) return st;
    log::warn(client::target::lib, "[runtime] 启动步骤 {} 失败（启动继续）: {}", step.name, st.error());
  }
  return {};
}

}  // namespace vt::app
