// Account login and logout against the fake control plane.
#include "src/link/login.hpp"

#include <gtest/gtest.h>

#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/link/nav.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link {
namespace {

using namespace std::chrono_literals;
using json::Json;
using TokenPair2 = std::pair<std::string, std::string>;

TEST(LoginBase, FirstUsableChoiceWins) {
  struct Case {
    std::optional<std::string> api_base;
    const char* ws_url;
    const char* want;
  } cases[] = {
      {std::nullopt, "wss://H/ws", "https://H"},
      {std::string(""), "wss://H/ws", "https://H"},
      {std::string("  \t"), "ws://h:8/ws", "http://h:8"},
      {std::string(" https://b// "), "wss://H/ws", " https://b// "},  // as given, blanks and slashes kept
      {std::nullopt, "ftp://x/", "https://prod"},
      {std::nullopt, "", "https://prod"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_login_base(c.api_base, c.ws_url, "https://prod"), c.want) << c.ws_url;
}

TEST(LoginAnswer, StatusAndBodyGiveTheTexts) {
  struct Case {
    long status;
    const char* body;
    Result<std::string> want;  // the token, or the error
  } cases[] = {
      {401, R"({"detail":"账号或密码错误"})", fail("登录失败（401）：账号或密码错误")},
      {401, R"({"message":"m"})", fail("登录失败（401）：m")},
      {401, R"({"detail":5,"message":"m"})", fail("登录失败（401）：登录失败")},
      {403, R"([1])", fail("登录失败（403）：登录失败")},
      {200, R"({})", fail("登录响应缺少 token")},
      {200, R"({"token":""})", fail("登录响应缺少 token")},
      {200, R"({"token":5})", fail("登录响应缺少 token")},
      {200, R"({"token":null})", fail("登录响应缺少 token")},
      {299, R"({"token":"T"})", std::string("T")},
      // Tokens are single-line texts, as the refresh reads them.
      {200, R"({"token":"T\r\nX-Injected: 1"})", fail("登录响应的 token 含回车或换行")},
      {200, R"({"token":"T\n"})", fail("登录响应的 token 含回车或换行")},
      {200, R"({"token":"T","refresh_token":"R\r"})", fail("登录响应的 refresh_token 含回车或换行")},
      {200, R"({"token":"T\u0000"})", fail("登录响应的 token 含回车或换行")},
      {200, R"({"token":"T\tX"})", fail("登录响应的 token 含回车或换行")},
      {200, R"({"token":"T","refresh_token":"R S"})", fail("登录响应的 refresh_token 含回车或换行")},
  };
  for (const auto& c : cases) {
    auto r = read_login_answer(c.status, c.body);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(r->token, *c.want);
      EXPECT_EQ(r->refresh_token, "");
    } else {
      EXPECT_EQ(r.error(), c.want.error()) << c.body;
    }
  }
  auto long_token = read_login_answer(200, R"({"token":")" + std::string(kMaxTokenBytes + 1, 'T') + R"("})");
  ASSERT_FALSE(long_token);
  EXPECT_EQ(long_token.error(), "登录响应的 token 过长（超过 8192 字节）");
  auto html = read_login_answer(502, "<html>Bad Gateway</html>");
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().starts_with("登录响应解析失败: ")) << html.error();
}

TEST(GatewayLogin, ASilentServerEndsWithTheRequestFailure) {
  test::FakeControlPlane cp;
  cp.on_http("/api/v1/gateway/login", test::HttpReply(200, R"({"token":"T"})", {}, 2000ms));
  auto r = Runtime::global().block_on(gateway_login(cp.http_base(), "a", "p", 200ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("登录请求失败: ")) << r.error();
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogCapture::get().clear();
    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const char* n : {"login", "logout"}) access.allowed_commands[n].push_back(test::local_entry());
    ctx.authority = shell::Authority(std::move(access), {});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
      b.manage(std::make_shared<client::AppState>());
      b.manage(std::make_shared<NavTiming>(NavTiming{0ms, 1000ms, &SystemClock::instance(), "http://127.0.0.1:9"}));
      b.invoke_handler(test::client_command_handler());
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app_));
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = "ws://127.0.0.1:9/ws";
    cfg->token = "old";
    cfg->refresh_token = "old-r";
  }

  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }
  std::string main_url() {
    std::string u;
    app_->backend().run_sync([&] { u = app_->handle().get_window("main")->url(); });
    return u;
  }
  std::pair<std::string, std::string> tokens() {
    auto cfg = client::client_config().lock_blocking();
    return {cfg->token, cfg->refresh_token};
  }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(Login, SuccessStoresProtectedTokensAndMovesTheWindow) {
  test::FakeControlPlane cp;
  cp.on_http("/api/v1/gateway/login",
             test::HttpReply(200, R"({"token":"T-new","refresh_token":"R-new","user_uuid":"u-1"})"));
  cp.on_http("/api/health", test::HttpReply(204));
  auto r = call("login", Json{{"account", "alice"}, {"password", "s3cret pw"}, {"apiBase", cp.http_base() + "//"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Json{{"api_base", cp.http_base() + "//"},
                      {"ready", true},
                      {"success", true},
                      {"token", "T-new"},
                      {"user_uuid", "u-1"}}));
  EXPECT_EQ(tokens(), (TokenPair2{"T-new", "R-new"}));
  std::string file = test::read_text(client::config_path());
  EXPECT_EQ(file.find("T-new"), std::string::npos);
  EXPECT_EQ(file.find("R-new"), std::string::npos);
  EXPECT_EQ(client::load_config_from({client::config_path(), {}}).token, "T-new");

  auto reqs = cp.http_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/gateway/login");
  EXPECT_EQ(Json::parse(reqs[0].body), (Json{{"account", "alice"}, {"password", "s3cret pw"}}));
  EXPECT_FALSE(test::find_header(reqs[0].headers, "Authorization"));
  EXPECT_EQ(main_url(), cp.http_base() + "/index.html?token=T-new");
  EXPECT_TRUE(test::LogCapture::get().contains("[login] 登录成功 user_uuid=u-1"));
  EXPECT_FALSE(test::LogCapture::get().contains("s3cret"));
}

TEST_F(Login, FailuresLeaveTheTokensAlone) {
  test::FakeControlPlane cp;
  cp.on_http("/api/v1/gateway/login",
             std::vector<test::HttpReply>{test::HttpReply(401, R"({"detail":"bad password"})"),
                                          test::HttpReply(502, "<html><body>Bad Gateway</body></html>"),
                                          test::HttpReply(200, R"({"refresh_token":"r"})"),
                                          test::HttpReply(200, R"({"token":"T\r\n","refresh_token":"r"})")});
  Json args{{"account", "a"}, {"password", "p"}, {"apiBase", cp.http_base()}};
  EXPECT_EQ(call("login", args).error(), Json("登录失败（401）：bad password"));
  auto html = call("login", args);
  EXPECT_TRUE(html.error().get<std::string>().starts_with("登录响应解析失败: ")) << html.error();
  EXPECT_EQ(call("login", args).error(), Json("登录响应缺少 token"));
  EXPECT_EQ(call("login", args).error(), Json("登录响应的 token 含回车或换行"));
  EXPECT_EQ(tokens(), (TokenPair2{"old", "old-r"}));
  EXPECT_EQ(main_url(), "vtapp://localhost/index.html");
}

TEST_F(Login, LogoutClearsBothTokensAndEndsTheLiveSession) {
  test::FakeControlPlane cp;
  {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = cp.ws_url();
    cfg->token = "live";
  }
  WsClientDeps deps;
  deps.config = client_session_config();
  deps.connected = std::make_shared<AsyncCell<bool>>(false);
  deps.timings.config_poll = 50ms;
  auto client = WsClient::create(deps);
  Runtime::global().spawn(run_ws_client(client));
  ASSERT_TRUE(cp.wait_connections(1));

  auto r = call("logout", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"success":true})"));
  EXPECT_EQ(tokens(), (TokenPair2{"", ""}));
  EXPECT_EQ(client::load_config_from({client::config_path(), {}}).token, "");
  EXPECT_TRUE(cp.wait_closed(0));
  std::this_thread::sleep_for(200ms);  // no reconnect without a token
  EXPECT_EQ(cp.connections(), 1u);
  client->stop();
}

}  // namespace
}  // namespace vt::link
