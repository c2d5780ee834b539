// Device pairing: the code, the channel conversation and its outcomes.
#include "src/link/pair.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "runtime/runtime.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link {
namespace {

using namespace std::chrono_literals;
using json::Json;

TEST(PairCode, SixSymbolsOfTheAlphabetAllReachable) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    auto code = generate_pair_code();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) {
      ASSERT_NE(kPairingAlphabet.find(c), std::string_view::npos) << *code;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 32u);
  for (char never : {'I', 'O', '0', '1'}) EXPECT_FALSE(seen.count(never));
}

TEST(PairCode, ChannelUrl) {
  EXPECT_EQ(pairing_channel_url("wss://h/ws//", "ABC234"), "wss://h/ws/pair?code=ABC234");
  EXPECT_EQ(pairing_channel_url("ws://h", "X"), "ws://h/pair?code=X");
  EXPECT_EQ(pairing_channel_url("  ", "X"), "  /pair?code=X");
}

struct Cells {
  client::AppState state;
  bool pairing() { return *state.pairing->lock_blocking(); }
  std::string error() { return *state.pair_error->lock_blocking(); }
  std::string user() { return *state.user_uuid->lock_blocking(); }
};

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogCapture::get().clear();
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = "wss://old/ws";
    cfg->token = "old";
    cfg->refresh_token = "old-r";
  }
  // Runs the session task and waits for its outcome in the cells.
  void run(const std::string& server, const std::string& code) {
    *cells_.state.pairing->lock_blocking() = true;
    Runtime::global().spawn(run_pairing_session(server, code, cells_.state));
    ASSERT_TRUE(test::eventually([&] { return !cells_.pairing(); }));
  }

  test::TempHome home_;
  Cells cells_;
};

TEST_F(Pairing, PairedStoresTheCredentialsAndAcknowledges) {
  test::FakeControlPlane cp;
  cp.on_pair(test::PairScript{"ABC234", "T-pair", "", "u-9", 0ms});
  std::string server = cp.ws_url("") + "//";  // the fake serves "/pair" at the root
  run(server, "ABC234");
  EXPECT_EQ(cells_.error(), "");
  EXPECT_EQ(cells_.user(), "u-9");
  {
    auto cfg = client::client_config().lock_blocking();
    EXPECT_EQ(cfg->ws_url, server);  // trailing slashes kept
    EXPECT_EQ(cfg->token, "T-pair");
    EXPECT_EQ(cfg->refresh_token, "");  // an absent one replaces the old
  }
  EXPECT_EQ(client::load_config_from({client::config_path(), {}}).token, "T-pair");
  auto ack = cp.wait_frame([](const test::Frame& f) { return f.kind == test::FrameKind::Text; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"type":"paired_ack"})");
  ASSERT_EQ(cp.upgrades().size(), 1u);
  EXPECT_EQ(cp.upgrades()[0].target, "/pair?code=ABC234");
  auto& log = test::LogCapture::get();
  EXPECT_TRUE(log.contains("[pair] 配对成功! user_uuid=u-9 refresh_token=false"));
  EXPECT_TRUE(log.contains("[pair] 连接待配对通道: " + cp.ws_url("") + "/pair"));
  EXPECT_FALSE(log.contains("ABC234"));
  EXPECT_FALSE(log.contains("T-pair"));
}

TEST_F(Pairing, OtherFramesAreIgnoredAndACloseEndsIt) {
  test::FakeControlPlane cp;
  Runtime::global().spawn(run_pairing_session(cp.ws_url(""), "ABC234", cells_.state));
  ASSERT_TRUE(cp.wait_connections(1));
  for (const char* f : {"not json", "[1]", R"({"token":"x"})", R"({"type":"Paired","token":"x"})"}) cp.send_text(0, f);
  cp.send_binary(0, R"({"type":"paired","token":"x"})");
  cp.send_close(0);
  *cells_.state.pairing->lock_blocking() = true;
  ASSERT_TRUE(test::eventually([&] { return !cells_.error().empty(); }));
  EXPECT_EQ(cells_.error(), "配对连接失败: 配对连接已关闭");
  EXPECT_EQ(client::client_config().lock_blocking()->token, "old");
  // The warning may be written just after the error is stored.
  EXPECT_TRUE(test::eventually(
      [] { return test::LogCapture::get().contains(log::Level::Warn, "[pair] 配对失败: 配对连接已关闭"); }));
}

TEST_F(Pairing, UnusableTokensFailWithoutAcknowledgementAndStoreNothing) {
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"type":"paired","token":5})", "配对连接失败: 配对消息缺少 token"},
      {R"({"type":"paired","token":"T\r\nX-Injected: 1"})", "配对连接失败: 配对消息的 token 含回车或换行"},
      {R"({"type":"paired","token":"T","refresh_token":"R\n"})", "配对连接失败: 配对消息的 refresh_token 含回车或换行"},
      {R"({"type":"paired","token":"T\u0000"})", "配对连接失败: 配对消息的 token 含回车或换行"},
      {R"({"type":"paired","token":"T\u001b[2J"})", "配对连接失败: 配对消息的 token 含回车或换行"},
  };
  for (const auto& c : cases) {
    test::FakeControlPlane cp;
    *cells_.state.pair_error->lock_blocking() = "";
    Runtime::global().spawn(run_pairing_session(cp.ws_url(""), "ABC234", cells_.state));
    ASSERT_TRUE(cp.wait_connections(1));
    cp.send_text(0, c.message);
    ASSERT_TRUE(test::eventually([&] { return !cells_.error().empty(); })) << c.message;
    EXPECT_EQ(cells_.error(), c.error);
    for (const auto& f : cp.frames(0)) EXPECT_NE(f.kind, test::FrameKind::Text) << c.message;
    auto cfg = client::client_config().lock_blocking();
    EXPECT_EQ(cfg->ws_url, "wss://old/ws") << c.message;
    EXPECT_EQ(cfg->token, "old") << c.message;
    EXPECT_EQ(cfg->refresh_token, "old-r") << c.message;
  }
}

// The channel takes a message as large as the session takes one.
TEST_F(Pairing, APairedMessageUpToTheSessionsLimitIsTaken) {
  test::FakeControlPlane cp;
  Runtime::global().spawn(run_pairing_session(cp.ws_url(""), "ABC234", cells_.state));
  ASSERT_TRUE(cp.wait_connections(1));
  cp.send_text(0,
               R"({"type":"paired","token":"T-big","user_uuid":"u-big","pad":")" + std::string(1 << 20, 'p') + R"("})");
  ASSERT_TRUE(test::eventually([&] { return !cells_.user().empty() || !cells_.error().empty(); }));
  EXPECT_EQ(cells_.error(), "");
  EXPECT_EQ(cells_.user(), "u-big");
  EXPECT_EQ(client::client_config().lock_blocking()->token, "T-big");
}

// A dense message before "paired" costs a bounded read and is skipped.
TEST_F(Pairing, ADenseMessageIsSkippedAtTheValueBound) {
  test::FakeControlPlane cp;
  Runtime::global().spawn(run_pairing_session(cp.ws_url(""), "ABC234", cells_.state));
  ASSERT_TRUE(cp.wait_connections(1));
  std::string dense = R"({"type":"paired","token":"T-dense","x":[)";
  while (dense.size() < (std::size_t{16} << 20)) dense += "{},";
  dense += "{}]}";
  const long before = test::peak_kib(::getpid());
  cp.send_text(0, dense);
  cp.send_text(0, R"({"type":"paired","token":"T-after","user_uuid":"u-after"})");
  ASSERT_TRUE(test::eventually([&] { return !cells_.user().empty() || !cells_.error().empty(); }, 60s));
  EXPECT_EQ(cells_.error(), "");
  EXPECT_EQ(cells_.user(), "u-after");
  EXPECT_EQ(client::client_config().lock_blocking()->token, "T-after");
  // Read whole, the dense one would have been some 600 MiB.
  EXPECT_LT(test::peak_kib(::getpid()) - before, 256 << 10) << "peak growth in KiB";
}

TEST(PairConnect, FailuresAndTheDeadline) {
  // A listener that never accepts: TCP completes in the kernel, the upgrade never does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto wait = [](std::string server, std::chrono::milliseconds limit) {
    return Runtime::global().block_on(wait_for_pairing(std::move(server), "ABC234", PairOptions{limit, {}}));
  };
  auto start = std::chrono::steady_clock::now();
  auto t = wait(silent, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(t.error(), "连接配对通道超时（0秒）: " + silent + "/pair");
  EXPECT_EQ(wait("http://127.0.0.1:9", 1000ms).error(), "连接配对通道失败: URL scheme not supported");
  EXPECT_TRUE(wait("ws://127.0.0.1:9", 1000ms).error().starts_with("连接配对通道失败: "));
  ::close(fd);

  // A TLS peer that never sends its ServerHello runs into the same deadline.
  auto id = test::make_throwaway_identity({"localhost"}, {});
  test::FakeControlPlane silent_tls(test::FakeControlPlane::Options{id, std::chrono::seconds(60)});
  silent_tls.set_silent(true);
  std::string tls_server = silent_tls.ws_url("", "localhost");
  auto tls_wait = Runtime::global().block_on(wait_for_pairing(tls_server, "ABC234", PairOptions{300ms, id.cert_pem}));
  EXPECT_EQ(tls_wait.error(), "连接配对通道超时（0秒）: " + tls_server + "/pair");
  EXPECT_TRUE(silent_tls.wait_silent_closed(1));

  test::FakeControlPlane refusing;
  refusing.on_upgrade([](const test::UpgradeRequest&) { return test::UpgradeDecision::refuse(404); });
  EXPECT_TRUE(wait(refusing.ws_url(""), 2000ms).error().starts_with("连接配对通道失败: "));
}

TEST(PairConnect, TlsIsVerified) {
  auto id = test::make_throwaway_identity({"localhost"}, {});
  test::FakeControlPlane cp(test::FakeControlPlane::Options{id, std::chrono::seconds(60)});
  cp.on_pair(test::PairScript{"ABC234", "T", "R", "u", 0ms});
  auto untrusted = Runtime::global().block_on(wait_for_pairing(cp.ws_url("", "localhost"), "ABC234", PairOptions{}));
  EXPECT_TRUE(untrusted.error().starts_with("连接配对通道失败: ")) << untrusted.error();
  auto trusted = Runtime::global().block_on(
      wait_for_pairing(cp.ws_url("", "localhost"), "ABC234", PairOptions{kPairConnectTimeout, id.cert_pem}));
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->refresh_token, "R");
}

TEST(StartPairing, PublishesTheCodeAndUsesTheConfiguredUrlWhenEmpty) {
  test::TempHome home;
  {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = "ws://127.0.0.1:9/ws";
  }
  client::AppState state;
  *state.pair_error->lock_blocking() = "earlier";
  auto r = Runtime::global().block_on(start_pairing("", state));
  ASSERT_TRUE(r.has_value());
  std::string code = (*r)["code"];
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(*state.pair_code->lock_blocking(), code);
  // The channel on port 9 refuses; the task records it.
  ASSERT_TRUE(test::eventually([&] { return !*state.pairing->lock_blocking(); }));
  EXPECT_TRUE(state.pair_error->lock_blocking()->starts_with("配对连接失败: 连接配对通道失败: "));
  EXPECT_EQ(*state.pair_code->lock_blocking(), code);  // kept after the end
}

}  // namespace
}  // namespace vt::link
