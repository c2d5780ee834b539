// The real client with a saved loopback control plane and token: the main
// window moves to the control plane's page shortly after start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ClientNavigation, SavedTokenConnectsTheSessionAndMovesTheWindowToTheControlPlane) {
  test::TempHome home;
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  // A token of an earlier release stands in plain text; it is still read.
  test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() +
                       "\",\n  \"token\": \"secret-token-1\",\n"
                       "  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n  \"page_roots\": {},\n"
                       "  \"variant\": \"\"\n}");
  auto started = std::chrono::steady_clock::now();
  test::ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
  const std::string done = "[nav] 已导航到控制面页面: " + cp.http_base() + "/index.html";
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), done); }, 60s))
      << test::client_log(home.path());
  // One check after a short pause, not a retry or a periodic probe: far less
  // than a probe interval would take, with room for a loaded sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(cp.wait_http_requests(1));
  EXPECT_EQ(cp.http_requests()[0].target, "/api/health");
  // The session connects with the saved token and registers first.
  ASSERT_TRUE(cp.wait_frames(0, 1));
  EXPECT_EQ(cp.frames(0)[0].data, R"({"client":"quillon-client","type":"register","version":"0.2.11"})");
  ASSERT_TRUE(cp.wait_upgrades(1));
  EXPECT_EQ(cp.upgrades()[0].query.at("token"), "secret-token-1");
  cp.request(0, 1, "ping");
  auto pong = cp.wait_reply_text(0, 1);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, R"({"id":1,"result":{"pong":true}})");
  std::string log = test::client_log(home.path());
  EXPECT_TRUE(has(log, "WARN [config] 使用**本机回环**地址 " + cp.ws_url()));
  EXPECT_FALSE(has(log, "secret-token-1"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace vt
