#include "src/link/nav.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/client/config.hpp"
#include "src/client/main_window.hpp"
#include "src/client/vt_log.hpp"
#include "src/net/http_client.hpp"
#include "src/net/url_policy.hpp"

namespace vt::link {

namespace {

struct CloudCell {
  std::mutex mu;
  CloudStatus status;
};

CloudCell& cloud_cell() {
  static CloudCell c;
  return c;
}

}  // namespace

CloudStatus cloud_status() {
  auto& c = cloud_cell();
  std::lock_guard lk(c.mu);
  return c.status;
}

void set_cloud_status(std::string api_base, bool reachable, std::string error) {
  auto& c = cloud_cell();
  std::lock_guard lk(c.mu);
  c.status = CloudStatus{std::move(api_base), true, reachable, std::move(error)};
}

NavTiming nav_timing_of(const shell::AppHandle& app) {
  auto t = app.state<NavTiming>();
  return t ? *t : NavTiming{};
}

boost::asio::awaitable<Status> probe_health(std::string base, std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = text::without_trailing_slashes(base) + "/api/health";
  req.timeout = timeout;
  net::HttpClient client;
  net::HttpResult r = co_await client.send(std::move(req));
  if (!r) {
    switch (r.error().kind) {
      case net::HttpErrorKind::Connect:
        co_return fail("连接被拒绝（该地址上没有服务在运行？）");
      case net::HttpErrorKind::Timeout:
        co_return fail("连接超时（网络不通或被防火墙拦截？）");
      case net::HttpErrorKind::InvalidRequest:
      case net::HttpErrorKind::Other:
        co_return fail(r.error().text);
    }
  }
  if (r->status < 200 || r->status > 299) co_return fail(fmt::format("HTTP {}", r->status));
  co_return Status{};
}

void navigate_main_window(const shell::AppHandle& app, const std::string& base, const std::string& token) {
  auto w = client::main_window(app);
  if (!w) {
    log::warn(client::target::lib, "[nav] 主窗口不存在，跳过导航");
    return;
  }
  std::string url = fmt::format("{}/index.html?token={}", base, token);
  // Judged as the web view will read it: what it accepts navigates.
  if (auto u = parse_web_url(url); !u) {
    log::warn(client::target::lib, "[nav] URL 解析失败: {} ({})", u.error(), net::loggable_url(url));
    return;
  }
  if (auto st = w->navigate(url); !st) {
    log::warn(client::target::lib, "[nav] 导航失败: {}", st.error());
    return;
  }
  log::info(client::target::lib, "[nav] 已导航到控制面页面: {}/index.html", net::loggable_url(base));
}

namespace {
boost::asio::awaitable<void> navigate_on_main(shell::AppHandle app, std::string base, std::string token) {
  auto go = [app, base = std::move(base), token = std::move(token)] { navigate_main_window(app, base, token); };
  co_await app.on_main(std::move(go));
}
}  // namespace

boost::asio::awaitable<void> check_and_navigate(shell::AppHandle app, std::string base, std::string token) {
  const NavTiming t = nav_timing_of(app);
  const std::string b = text::without_trailing_slashes(base);
  Status first = co_await probe_health(b, t.probe_timeout);
  if (first) {
    set_cloud_status(b, true, "");
    co_await navigate_on_main(app, b, token);
    co_return;
  }
  const std::string& e1 = first.error();
  if (!net::is_loopback_url(b)) {
    log::warn(client::target::lib, "[nav] 控制面不可达，**跳过导航**（留在登录页，可走自助修复）：{} —— {}",
              net::loggable_url(b), e1);
    set_cloud_status(b, false, e1);
    co_return;
  }
  const std::string p = t.production_origin.empty() ? client::production_origin() : t.production_origin;
  Status second = co_await probe_health(p, t.probe_timeout);
  if (!second) {
    log::warn(client::target::lib, "[nav] 本机地址与生产地址都不可达：{} / {}", e1, second.error());
    set_cloud_status(p, false, fmt::format("本机地址不可达（{}）；生产地址也不可达（{}）", e1, second.error()));
    co_return;
  }
  log::warn(client::target::lib, "[nav] 配置指向本机联调地址（不可达：{}）⇒ **自动切回生产地址** {}", e1,
            net::loggable_url(p));
  {
    auto cfg = co_await client::client_config().lock();
    cfg->ws_url = p;
    if (auto st = client::save_config_file(*cfg, client::config_path()); !st) {
      log::warn(client::target::lib, "[nav] 写回 ws_url 失败（本次会话仍按新地址导航）：{}", st.error());
    }
  }
  set_cloud_status(p, true, fmt::format("已自动切回生产地址（原是本机地址：{}）", b));
  co_await navigate_on_main(app, p, token);
}

boost::asio::awaitable<void> nav_task(shell::AppHandle app, std::string base, std::string token) {
  NavTiming t = nav_timing_of(app);
  co_await t.clock->sleep_for(t.start_delay);
  co_await check_and_navigate(std::move(app), std::move(base), std::move(token));
}

}  // namespace vt::link
