// Tokens never reach the log: login, pairing, a vtws fetch and load, and a
// download of an address that carries one, each with a known secret.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "src/app/ipc_bridge.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/link/nav.hpp"
#include "src/link/pair.hpp"
#include "src/link/workspace_scheme.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr std::string_view kSecrets[] = {"SECRET-LOGIN-T", "SECRET-LOGIN-R", "SECRET-PAIR-T", "SECRET-PAIR-R",
                                         "SECRET-VTWS-T", "SECRET-DL-T"};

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
    b.manage(std::make_shared<AppState>());
    b.manage(std::make_shared<NavTiming>(NavTiming{0ms, 1000ms, &SystemClock::instance(), cp.http_base()}));
    b.invoke_handler(test::client_command_handler());
    b.setup(test::open_main_window());
  });
  ASSERT_TRUE(test::wait_main_window(app));

  // Login: the reply carries the token, the log must not.
  auto r = app.backend().page_invoke("main", "login",
                                     Json{{"account", "a"}, {"password", "p"}, {"apiBase", cp.http_base()}});
  ASSERT_TRUE(r.has_value()) << r.error();

  // Pairing.
  AppState cells;
  *cells.pairing->lock_blocking() = true;
  Runtime::global().spawn(run_pairing_session(cp.ws_url("") + "//", "ABC234", cells));
  ASSERT_TRUE(test::eventually([&] { return !*cells.pairing->lock_blocking(); }));

  // A vtws fetch that fails upstream, and a top-level vtws load.
  const std::string vtws = "vtws://localhost/SECRET-VTWS-T/s/-/docs/a.md?x=SECRET-VTWS-T";
  cp.on_http("/api/v1/workspace/raw/s/docs/a.md", test::HttpReply(500, "upstream broke"));
  auto resp = Runtime::global().block_on(
      handle_workspace_scheme(shell::SchemeRequest{"GET", vtws, {}, "main"}, WorkspaceSchemeOptions{cp.http_base(), 5000ms, {}},
                              std::make_shared<HttpStreamer>()));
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

}  // namespace
}  // namespace vt::app
