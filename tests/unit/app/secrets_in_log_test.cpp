// Tokens never reach the log: login, pairing, a vtws fetch and load, and a
// download of an address that carries one, each with a known secret. And
// every record that shows an address shows it without user information,
// query or fragment.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "runtime/runtime.hpp"
#include "src/app/ipc_bridge.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/link/login.hpp"
#include "src/link/nav.hpp"
#include "src/link/pair.hpp"
#include "src/link/workspace_scheme.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr std::string_view kSecrets[] = {"SECRET-LOGIN-T", "SECRET-LOGIN-R", "SECRET-PAIR-T",
                                         "SECRET-PAIR-R",  "SECRET-VTWS-T",  "SECRET-DL-T"};

TEST(SecretsInLog, NoRecordHoldsAToken) {
  test::TempHome home;
  auto& logs = test::LogCapture::get();
  logs.clear();
  test::FakeControlPlane cp;
  cp.on_http("/api/v1/gateway/login",
             test::HttpReply(200, R"({"token":"SECRET-LOGIN-T","refresh_token":"SECRET-LOGIN-R","user_uuid":"u"})"));
  cp.on_http("/api/health", test::HttpReply(204));
  cp.on_pair(test::PairScript{"ABC234", "SECRET-PAIR-T", "SECRET-PAIR-R", "u-2", 0ms});

  shell::ShellContext ctx;
  shell::ResolvedAccess access;
  access.allowed_commands["login"].push_back(test::local_entry());
  ctx.authority = shell::Authority(std::move(access), {});
  test::HeadlessApp app(std::move(ctx), [&](shell::Builder& b) {
    b.manage(std::make_shared<client::AppState>());
    b.manage(std::make_shared<link::NavTiming>(link::NavTiming{0ms, 1000ms, &SystemClock::instance(), cp.http_base()}));
    b.invoke_handler(test::client_command_handler());
    b.setup(test::open_main_window());
  });
  ASSERT_TRUE(test::wait_main_window(app));

  // Login: the reply carries the token, the log must not.
  auto r = app.backend().page_invoke("main", "login",
                                     Json{{"account", "a"}, {"password", "p"}, {"apiBase", cp.http_base()}});
  ASSERT_TRUE(r.has_value()) << r.error();

  // Pairing.
  client::AppState cells;
  *cells.pairing->lock_blocking() = true;
  Runtime::global().spawn(link::run_pairing_session(cp.ws_url("") + "//", "ABC234", cells));
  ASSERT_TRUE(test::eventually([&] { return !*cells.pairing->lock_blocking(); }));

  // A vtws fetch that fails upstream, and a top-level vtws load.
  const std::string vtws = "vtws://localhost/SECRET-VTWS-T/s/-/docs/a.md?x=SECRET-VTWS-T";
  cp.on_http("/api/v1/workspace/raw/s/docs/a.md", test::HttpReply(500, "upstream broke"));
  auto resp = Runtime::global().block_on(link::handle_workspace_scheme(
      shell::SchemeRequest{"GET", vtws, {}, "main"}, link::WorkspaceSchemeOptions{cp.http_base(), 5000ms, {}},
      std::make_shared<net::HttpStreamer>()));
  EXPECT_EQ(resp.status, 500);
  app.backend().run_sync([&] {
    on_page_load(app.handle(), vtws);
    (void)on_navigation(app.handle(), "https://outside.example/f.pdf?token=SECRET-DL-T");
  });

  // A download of an address with a token in its query.
  shell::DownloadEvent ev;
  ev.url = "https://outside.example/report.pdf?token=SECRET-DL-T";
  app.backend().run_sync([&] {
    auto w = app.handle().get_window("main");
    ASSERT_TRUE(w);
    (void)on_download(*w, ev);
  });

  ASSERT_FALSE(logs.entries().empty());
  for (const auto& e : logs.entries()) {
    for (auto secret : kSecrets) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.target << ": " << e.text;
  }
}

// A session configuration that never changes.
class FixedConfig final : public link::SessionConfig {
 public:
  explicit FixedConfig(link::SessionSettings s) : s_(std::move(s)) {}
  boost::asio::awaitable<link::SessionSettings> read() override { co_return s_; }
  boost::asio::awaitable<bool> store_refreshed(const link::TokenPair&, const link::TokenPair&) override {
    co_return false;
  }

 private:
  link::SessionSettings s_;
};

// Runs a session on `ws_url` until a record starting with `prefix` is in.
bool session_logs(const std::string& ws_url, const std::string& prefix) {
  link::WsClientDeps d;
  d.config = std::make_shared<FixedConfig>(link::SessionSettings{ws_url, "t", ""});
  d.connected = std::make_shared<AsyncCell<bool>>(false);
  d.timings.config_poll = 10ms;
  auto client = link::WsClient::create(std::move(d));
  auto done = boost::asio::co_spawn(Runtime::global().context(), client->run(), boost::asio::use_future);
  bool seen = test::eventually([&] { return test::LogCapture::get().contains(prefix); });
  client->stop();
  return done.wait_for(5s) == std::future_status::ready && seen;
}

TEST(SecretsInLog, EveryAddressRecordLeavesOutUserInformationQueryAndFragment) {
  test::TempHome home;
  auto& logs = test::LogCapture::get();
  test::FakeControlPlane cp;
  test::HeadlessApp app(shell::ShellContext{}, [&](shell::Builder& b) {
    b.manage(std::make_shared<link::NavTiming>(
        link::NavTiming{0ms, 1000ms, &SystemClock::instance(), "http://127.0.0.1:9"}));
    b.setup(test::open_main_window());
  });
  ASSERT_TRUE(test::wait_main_window(app));

  const std::string hidden[] = {"USER-SECRET", "PW-SECRET", "QUERY-SECRET", "FRAG-SECRET"};
  // "scheme://USER-SECRET:PW-SECRET@" + rest + "?q=QUERY-SECRET#FRAG-SECRET"
  auto dressed = [](const std::string& scheme, const std::string& rest) {
    return scheme + "://USER-SECRET:PW-SECRET@" + rest + "?q=QUERY-SECRET#FRAG-SECRET";
  };
  const std::string cp_host = "127.0.0.1:" + std::to_string(cp.port());
  auto navigate = [&](std::string base) {
    app.backend().run_sync([&] { link::navigate_main_window(app.handle(), base, "t"); });
  };

  struct Row {
    std::string record;  // the start of the record's text
    std::function<void()> action;
  };
  const Row rows[] = {
      {"[login] 登录（base=",
       [&] {
         (void)Runtime::global().block_on(link::account_login(app.handle(), "a", "p", dressed("http", cp_host)));
       }},
      {"[login] 账号密码登录: ",
       [&] { (void)Runtime::global().block_on(link::gateway_login(dressed("http", cp_host), "a", "p", 2000ms)); }},
      {"[nav] 控制面不可达",
       [&] {
         Runtime::global().block_on(
             link::check_and_navigate(app.handle(), dressed("http", "unreachable.invalid/p"), "t"));
       }},
      {"[nav] 已导航到控制面页面: ", [&] { navigate(dressed("https", "cp.example/p")); }},
      {"[nav] URL 解析失败: ", [&] { navigate(dressed("https", "cp example/p")); }},
      {"[pair] 连接待配对通道: ",
       [&] { (void)Runtime::global().block_on(link::wait_for_pairing(dressed("ws", "127.0.0.1:9/x"), "ABC234")); }},
      {"[ws] ws_url 拒绝连接",
       [&] { ASSERT_TRUE(session_logs(dressed("ws", cp_host + "/ws"), "[ws] ws_url 拒绝连接")); }},
      // A session takes no user information or fragment: the query alone.
      {"[ws] 已连接: ", [&] { ASSERT_TRUE(session_logs(cp.ws_url("/ws?q=QUERY-SECRET"), "[ws] 已连接: ")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    logs.clear();
    row.action();
    std::size_t shown = 0;
    for (const auto& e : logs.entries()) {
      if (e.text.starts_with(row.record)) ++shown;
      for (const auto& h : hidden) EXPECT_EQ(e.text.find(h), std::string::npos) << e.target << ": " << e.text;
    }
    EXPECT_GE(shown, 1u) << "no record";
  }
}

}  // namespace
}  // namespace vt::app
