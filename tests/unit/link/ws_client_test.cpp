// The WebSocket session against the fake control plane: frames, replies,
// timers, refresh, back-off, TLS, the end of a session on a change of the
// configuration, the session's own thread (hops away and back, stop with
// requests in flight) and replies gathered under load. Timings are scaled to
// milliseconds; every wait is for an event and bounded.
#include "src/link/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/worker_check.hpp"
#include "src/client/config.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/envelope.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/fake_tls.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::Json;
using test::eventually;
using test::FakeControlPlane;
using test::FrameKind;
using test::HttpReply;
using test::UpgradeDecision;
using test::UpgradeRequest;

constexpr const char* kRegister = R"({"client":"quillon-client","type":"register","version":"0.2.11"})";
constexpr const char* kRefreshPath = "/api/v1/gateway/refresh";

// Scaled so a test takes milliseconds; pings stay out of the way unless a
// test asks for them.
SessionTimings quick() {
  SessionTimings t;
  t.config_poll = 10ms;
  t.ping_period = 60s;
  t.silence_limit = 270s;
  t.backoff_unit = 1ms;
  t.refresh_timeout = 2000ms;
  return t;
}

class MemoryConfig final : public SessionConfig {
 public:
  explicit MemoryConfig(SessionSettings s) : s_(std::move(s)) {}
  asio::awaitable<SessionSettings> read() override {
    std::lock_guard lk(mu_);
    ++reads_;
    co_return s_;
  }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  asio::awaitable<bool> store_refreshed(const TokenPair& expected, const TokenPair& fresh) override {
    std::lock_guard lk(mu_);
    if (s_.token != expected.token || s_.refresh_token != expected.refresh_token) co_return false;
    s_.token = fresh.token;
    s_.refresh_token = fresh.refresh_token;
    co_return true;
  }
  void set(SessionSettings s) {
    std::lock_guard lk(mu_);
    s_ = std::move(s);
  }
  SessionSettings get() {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  SessionSettings s_;
  int reads_ = 0;
};

// Holds "test.slow" requests until the test advances the gate's clock.
struct SlowGate {
  ManualClock clock;
  std::atomic<int> finished{0};
  void release() {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(1h);
  }
};

asio::awaitable<Result<Json>> slow_or_dispatch(std::shared_ptr<SlowGate> gate, const Json& request) {
  if (protocol::request_method(request) == "test.slow") {
    co_await gate->clock.sleep_for(1h);
    gate->finished++;
    co_return Json{{"slow", true}};
  }
  co_return co_await test::dispatch_client_request(request);
}

// A session with a runtime of its own, for tests that run several in turn;
// stopped, and its end awaited, when it goes.
class OwnSession {
 public:
  OwnSession(SessionSettings settings, const std::function<void(WsClientDeps&)>& adjust) {
    WsClientDeps d;
    d.config = std::make_shared<MemoryConfig>(std::move(settings));
    d.connected = std::make_shared<AsyncCell<bool>>(false);
    d.timings = quick();
    d.runtime = &rt_;
    d.dispatch = test::client_dispatcher();
    adjust(d);
    client_ = WsClient::create(std::move(d));
    done_ = asio::co_spawn(rt_.context(), client_->run(), asio::use_future);
  }
  ~OwnSession() {
    EXPECT_TRUE(stop()) << "the session did not stop";
    rt_.shutdown();
  }
  OwnSession(const OwnSession&) = delete;
  OwnSession& operator=(const OwnSession&) = delete;

  // True once `run` has returned.
  bool stop() {
    client_->stop();
    return done_.wait_for(5s) == std::future_status::ready;
  }

 private:
  Runtime rt_{2, 2};
  std::shared_ptr<WsClient> client_;
  std::future<void> done_;
};

std::vector<std::string> ws_log() {
  std::vector<std::string> out;
  for (const auto& e : test::LogCapture::get().entries()) {
    if (e.target == client::target::ws_client) out.push_back(e.text);
  }
  return out;
}

std::size_t log_count(const std::string& needle) { return test::LogCapture::get().count(needle); }

bool wait_log(const std::string& needle, std::size_t n = 1) {
  return eventually([&] { return log_count(needle) >= n; });
}

std::set<std::string> lower_names(const test::Headers& headers) {
  std::set<std::string> out;
  for (const auto& [k, v] : headers) {
    std::string n = k;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    out.insert(n);
  }
  return out;
}

std::vector<std::string> texts(const FakeControlPlane& fake, std::size_t conn) {
  std::vector<std::string> out;
  for (const auto& f : fake.frames(conn)) {
    if (f.kind == FrameKind::Text) out.push_back(f.data);
  }
  return out;
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LogCapture::get().clear(); }

  void TearDown() override {
    if (client_) {
      client_->stop();
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready) << "the session did not stop";
    }
    rt_.shutdown();
  }

  WsClientDeps deps(SessionSettings s) {
    memory_ = std::make_shared<MemoryConfig>(std::move(s));
    WsClientDeps d;
    d.config = memory_;
    d.connected = connected_;
    d.timings = quick();
    d.runtime = &rt_;
    d.dispatch = test::client_dispatcher();
    return d;
  }

  void start(WsClientDeps d) {
    client_ = WsClient::create(std::move(d));
    done_ = asio::co_spawn(rt_.context(), run_ws_client(client_), asio::use_future);
  }

  // A session whose "test.slow" requests wait for the returned gate.
  std::shared_ptr<SlowGate> start_gated(const FakeControlPlane& fake) {
    auto gate = std::make_shared<SlowGate>();
    auto d = deps({fake.ws_url(), "t", ""});
    d.dispatch = [gate](const Json& request) { return slow_or_dispatch(gate, request); };
    start(std::move(d));
    return gate;
  }

  bool connected() { return *connected_->lock_blocking(); }

  ManualClock manual_;  // outlives the session, which TearDown stops
  Runtime rt_{2, 2};
  std::shared_ptr<AsyncCell<bool>> connected_ = std::make_shared<AsyncCell<bool>>(false);
  std::shared_ptr<MemoryConfig> memory_;
  std::shared_ptr<WsClient> client_;
  std::future<void> done_;
};

TEST_F(WsClientTest, EveryConnectionOpensWithTheRegisterFrame) {
  FakeControlPlane fake;
  start(deps({fake.ws_url("/ws"), "t1", ""}));
  ASSERT_TRUE(fake.wait_frames(0, 1));
  EXPECT_EQ(fake.frames(0)[0].kind, FrameKind::Text);
  EXPECT_EQ(fake.frames(0)[0].data, kRegister);
  EXPECT_TRUE(eventually([&] { return connected(); }));

  // The token travels in the query alone; no header beyond the handshake's own.
  auto up = fake.upgrades().at(0);
  EXPECT_EQ(up.target, "/ws?token=t1");
  EXPECT_EQ(lower_names(up.headers),
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}));
  EXPECT_EQ(test::find_header(up.headers, "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(log_count("[ws] 已连接: " + fake.ws_url("/ws")), 1u);
  for (const auto& line : ws_log()) EXPECT_EQ(line.find("t1"), std::string::npos) << line;

  fake.drop(0);
  ASSERT_TRUE(fake.wait_frames(1, 1));
  EXPECT_EQ(fake.frames(1)[0].data, kRegister);
  // Without a refresh token the first wait after a good connection is 2 s.
  EXPECT_EQ(log_count("[ws] 2s 后重连..."), 1u);
  EXPECT_EQ(fake.upgrades().at(1).target, "/ws?token=t1");
}

TEST_F(WsClientTest, AnswersPingByteForByte) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  fake.send_text(0, R"({"id":1,"method":"ping"})");
  EXPECT_EQ(fake.wait_reply_text(0, 1), R"({"id":1,"result":{"pong":true}})");
}

TEST_F(WsClientTest, AnswersEveryRequestWithItsEnvelope) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  struct Case {
    const char* request;
    Json id;
    const char* reply;
  } cases[] = {
      {R"({"id":2,"method":"nope"})", 2, R"({"error":{"code":-32000,"message":"未知指令: nope"},"id":2})"},
      {R"({"id":3,"method":"Ping"})", 3, R"({"error":{"code":-32000,"message":"未知指令: Ping"},"id":3})"},
      {R"({"id":4,"method":7})", 4, R"({"error":{"code":-32000,"message":"未知指令: "},"id":4})"},
      {R"({"id":5,"method":"workspace.set","params":["page"]})", 5,
       R"({"error":{"code":-32000,"message":"workspace.set 缺少 page 参数"},"id":5})"},
      {R"({"id":6,"method":"ping","params":"text"})", 6, R"({"id":6,"result":{"pong":true}})"},
      {R"({"id":"s-7","method":"ping"})", "s-7", R"({"id":"s-7","result":{"pong":true}})"},
      {R"({"id":{"n":8},"method":"ping"})", Json{{"n", 8}}, R"({"id":{"n":8},"result":{"pong":true}})"},
      {R"({"method":"ping","extra":1})", nullptr, R"({"id":null,"result":{"pong":true}})"},
  };
  for (const auto& c : cases) fake.send_text(0, c.request);
  for (const auto& c : cases) EXPECT_EQ(fake.wait_reply_text(0, c.id), c.reply) << c.request;
}

// An id comes back as its own text, also one holding a number no double holds.
TEST_F(WsClientTest, IdsComeBackAsTheirOwnText) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  for (const char* id : {R"({"a":1e999})", "[1e999]", R"({"a":{"b":-1e999}})", "[1e-999]"}) {
    fake.send_text(0, R"({"id":)" + std::string(id) + R"(,"method":"ping"})");
    const std::string reply = R"({"id":)" + std::string(id) + R"(,"result":{"pong":true}})";
    EXPECT_TRUE(fake.wait_frame([&](const test::Frame& f) { return f.data == reply; })) << id;
  }
}

TEST_F(WsClientTest, IgnoresFramesThatAreNotRequestsAndGoesOn) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string junk :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"id":20})"), std::string(R"("method")"),
        std::string(R"({"id":21,"method":"ping")"), deep, R"({"id":22,"method":"ping","params":)" + deep + "}",
        std::string(""),
        // Comments are not JSON.
        std::string(R"({"id":25,/*c*/"method":"ping"})"), std::string("{\"id\":26,\"method\":\"ping\"// c\n}")}) {
    fake.send_text(0, junk);
  }
  fake.send_binary(0, R"({"id":23,"method":"ping"})");
  fake.request(0, 24, "ping");
  ASSERT_TRUE(fake.wait_reply(0, 24));
  for (int id : {20, 21, 23, 25, 26}) EXPECT_FALSE(fake.has_reply(0, id)) << id;
  // A request nested too deep is well formed: refused, with its id.
  auto deep_reply = fake.wait_reply(0, 22);
  ASSERT_TRUE(deep_reply);
  EXPECT_EQ((*deep_reply)["error"]["message"], "请求无法读取: nesting deeper than 512");
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_TRUE(fake.connection(0).open);
}

TEST_F(WsClientTest, MessagesPastTheLimitEndTheConnection) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  // At the limit the message is read (and, not being JSON, ignored).
  // 64 MiB each way: a loaded sanitizer build takes its time over them.
  fake.send_text(0, std::string(kMaxIncomingMessageBytes, 'x'));
  fake.request(0, 1, "ping");
  EXPECT_TRUE(fake.wait_reply(0, 1, 2min));
  EXPECT_TRUE(fake.connection(0).open);

  fake.send_text(0, std::string(kMaxIncomingMessageBytes + 1, 'x'));
  fake.request(0, 2, "ping");
  ASSERT_TRUE(fake.wait_closed(0, 2min));
  EXPECT_TRUE(wait_log("[ws] 收到超过 67108864 字节上限的消息，断开重连"));
  EXPECT_FALSE(fake.has_reply(0, 2));
  ASSERT_TRUE(fake.wait_frames(1, 1));
  EXPECT_EQ(fake.frames(1)[0].data, kRegister);
}

TEST_F(WsClientTest, ServerPingGetsAPongWithTheSamePayload) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  fake.send_ping(0, "\x07");
  auto pong = fake.wait_frame([](const test::Frame& f) { return f.kind == FrameKind::Pong; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "\x07");
}

TEST_F(WsClientTest, ServerCloseFrameEndsTheConnection) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  fake.send_close(0, 1001);
  EXPECT_TRUE(wait_log("[ws] 服务器关闭连接"));
  ASSERT_TRUE(fake.wait_frames(1, 1));
  EXPECT_EQ(fake.frames(1)[0].data, kRegister);
}

// The ticks run on a hand-driven clock with the real periods: a tick has
// been handled once the ticker sleeps again.
void tick(ManualClock& clock) {
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  clock.advance(20s);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
}

TEST_F(WsClientTest, WatchdogDropsASilentServerAtTheFirstTickPastNinetySeconds) {
  FakeControlPlane fake;
  fake.on_upgrade([](const UpgradeRequest&) { return UpgradeDecision::accept_silent(); });
  ManualClock& clock = manual_;
  auto d = deps({fake.ws_url(), "t", ""});
  d.clock = &clock;
  d.timings.ping_period = 20s;
  d.timings.silence_limit = 90s;
  start(std::move(d));
  ASSERT_TRUE(fake.wait_connections(1));
  for (int i = 0; i < 4; ++i) tick(clock);  // 80 s of silence
  EXPECT_EQ(log_count("[ws] 90s"), 0u);
  EXPECT_TRUE(fake.connection(0).open);
  tick(clock);  // 100 s
  EXPECT_TRUE(wait_log("[ws] 90s 未收到任何数据（疑似连接假死），主动断开重连"));
  EXPECT_TRUE(fake.wait_closed(0));
}

TEST_F(WsClientTest, AnAnsweringPeerStaysConnectedWithAPingEveryPeriod) {
  FakeControlPlane fake;
  ManualClock& clock = manual_;
  auto d = deps({fake.ws_url(), "t", ""});
  d.clock = &clock;
  d.timings.ping_period = 20s;
  d.timings.silence_limit = 90s;
  start(std::move(d));
  ASSERT_TRUE(fake.wait_connections(1));
  auto pings = [&] {
    auto f = fake.frames(0);
    return static_cast<std::size_t>(
        std::count_if(f.begin(), f.end(), [](const test::Frame& x) { return x.kind == FrameKind::Ping; }));
  };
  for (std::size_t k = 1; k <= 8; ++k) {  // 160 s, answered by pongs
    tick(clock);
    ASSERT_TRUE(eventually([&] { return pings() >= k; })) << k;
    // A round trip after each ping keeps the test's hand-driven time from
    // running ahead of what the client has taken in (on a loaded machine the
    // pongs alone could lag several periods behind the clock).
    fake.request(0, static_cast<int>(k), "ping");
    ASSERT_TRUE(fake.wait_reply(0, static_cast<int>(k))) << k;
  }
  for (const auto& f : fake.frames(0)) {
    if (f.kind == FrameKind::Ping) {
      EXPECT_EQ(f.data, "");
    }
  }
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_TRUE(fake.connection(0).open);
  EXPECT_EQ(log_count("[ws] 90s"), 0u);
}

TEST_F(WsClientTest, ConnectedHoldsExactlyWhileAConnectionIsUp) {
  // Shared with the decider: the session reconnects until TearDown.
  auto upgrades = std::make_shared<std::atomic<int>>(0);
  FakeControlPlane fake;
  fake.on_upgrade([upgrades](const UpgradeRequest&) {
    return (*upgrades)++ == 0 ? UpgradeDecision::accept() : UpgradeDecision::refuse(503);
  });
  EXPECT_FALSE(connected());
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_TRUE(eventually([&] { return connected(); }));
  fake.drop(0);
  ASSERT_TRUE(wait_log("[ws] 连接失败: ", 2));
  EXPECT_FALSE(connected());
}

TEST_F(WsClientTest, RepliesLeaveInCompletionOrder) {
  FakeControlPlane fake;
  auto gate = start_gated(fake);
  ASSERT_TRUE(fake.wait_connections(1));
  fake.request(0, "slow", "test.slow");
  fake.request(0, "fast", "ping");
  ASSERT_TRUE(fake.wait_reply(0, "fast"));
  EXPECT_FALSE(fake.has_reply(0, "slow"));
  gate->release();
  ASSERT_TRUE(fake.wait_reply(0, "slow"));
  EXPECT_EQ(texts(fake, 0), (std::vector<std::string>{kRegister, R"({"id":"fast","result":{"pong":true}})",
                                                      R"({"id":"slow","result":{"slow":true}})"}));
}

TEST_F(WsClientTest, AReplyNeverLeavesOnALaterConnection) {
  FakeControlPlane fake;
  auto gate = start_gated(fake);
  ASSERT_TRUE(fake.wait_connections(1));
  fake.request(0, "held", "test.slow");
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() > 0; }));
  fake.drop(0);
  ASSERT_TRUE(fake.wait_frames(1, 1));
  gate->release();
  ASSERT_TRUE(eventually([&] { return gate->finished == 1; }));  // the request still ran to its end
  fake.request(1, "after", "ping");
  ASSERT_TRUE(fake.wait_reply(1, "after"));
  EXPECT_FALSE(fake.has_reply(0, "held"));
  EXPECT_FALSE(fake.has_reply(1, "held"));
  EXPECT_EQ(texts(fake, 1), (std::vector<std::string>{kRegister, R"({"id":"after","result":{"pong":true}})"}));
}

constexpr const char* kPaused = "[ws] 待发送的回复积压到上限，暂停读取控制面的请求，直到它读走回复";

TEST_F(WsClientTest, TheReaderStopsAtTheRepliesItMayOweAndReadsOnOnceTheyLeave) {
  FakeControlPlane fake;
  auto gate = start_gated(fake);
  ASSERT_TRUE(fake.wait_connections(1));
  constexpr std::size_t kMore = 20;
  constexpr std::size_t kAll = kMaxOwedReplies + kMore;
  for (std::size_t i = 0; i < kAll; ++i) fake.request(0, i, "test.slow");
  ASSERT_TRUE(wait_log(kPaused));
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == kMaxOwedReplies; }));
  gate->release();
  // Their replies leave, and the rest is read.
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == kMore; })) << gate->clock.sleepers();
  EXPECT_EQ(gate->finished, static_cast<int>(kMaxOwedReplies));
  gate->release();
  for (std::size_t i = 0; i < kAll; ++i) ASSERT_TRUE(fake.wait_reply(0, i)) << i;
  EXPECT_EQ(log_count(kPaused), 1u) << "once per connection";
}

// A reader the client holds at its own budget leaves the peer's pings and
// pongs unread: that is not the peer's silence, however long the work takes.
TEST_F(WsClientTest, APauseAtTheBudgetNeverCutsTheLinkAndEveryReplyArrives) {
  FakeControlPlane fake;
  auto gate = std::make_shared<SlowGate>();
  ManualClock& clock = manual_;
  auto d = deps({fake.ws_url(), "t", ""});
  d.clock = &clock;
  d.timings.ping_period = 20s;
  d.timings.silence_limit = 90s;
  d.dispatch = [gate](const Json& request) { return slow_or_dispatch(gate, request); };
  start(std::move(d));
  ASSERT_TRUE(fake.wait_connections(1));
  constexpr std::size_t kAll = kMaxOwedReplies + 4;
  for (std::size_t i = 0; i < kAll; ++i) fake.request(0, i, "test.slow");
  ASSERT_TRUE(wait_log(kPaused));
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == kMaxOwedReplies; }));
  for (int i = 0; i < 8; ++i) tick(clock);  // 160 s paused
  EXPECT_EQ(log_count("[ws] 90s"), 0u);
  gate->release();
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == 4; }));
  gate->release();
  for (std::size_t i = 0; i < kAll; ++i) ASSERT_TRUE(fake.wait_reply(0, i)) << i;
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_TRUE(fake.connection(0).open);
}

// The requests of a link that dropped stay charged to the process's account
// until their work ends: the next link's reader waits for them instead of
// starting at zero, and is answered whole once they have ended.
TEST_F(WsClientTest, RequestsOfADroppedLinkHoldTheNextLinksReaderUntilTheyEnd) {
  FakeControlPlane fake;
  auto gate = std::make_shared<SlowGate>();
  SessionLimits limits;
  limits.held_request_bytes = 256 << 10;
  auto account = std::make_shared<PeerAccount>(limits);
  ManualClock& clock = manual_;
  auto d = deps({fake.ws_url(), "t", ""});
  d.clock = &clock;
  d.timings.ping_period = 20s;
  d.timings.silence_limit = 90s;
  d.account = account;
  d.dispatch = [gate](const Json& request) { return slow_or_dispatch(gate, request); };
  start(std::move(d));
  const std::string pad(150 << 10, 'p');  // two of them pass the figure
  auto send = [&](std::size_t conn, int id) { fake.request(conn, id, "test.slow", Json{{"pad", pad}}); };
  const std::string paused = "[ws] 控制面未完成的请求占用内存到达上限（262144 字节），暂停读取，直到有请求完成";
  ASSERT_TRUE(fake.wait_connections(1));
  for (int id = 1; id <= 3; ++id) send(0, id);
  ASSERT_TRUE(wait_log(paused));
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == 2; }));

  fake.drop(0);  // its two runs go on; the paused reader learns of it from a ping
  for (int i = 0; i < 10 && fake.connections() < 2; ++i) tick(clock);
  ASSERT_TRUE(fake.wait_connections(2));
  for (int id = 11; id <= 13; ++id) send(1, id);
  ASSERT_TRUE(wait_log(paused, 2)) << "the new link starts at what the old one's runs hold";
  EXPECT_EQ(gate->clock.sleepers(), 2u);
  EXPECT_GE(account->held(PeerAccount::Kind::Requests), limits.held_request_bytes);

  gate->release();  // the dropped link's runs end: the new link reads two
  ASSERT_TRUE(eventually([&] { return gate->finished == 2 && gate->clock.sleepers() == 2; }));
  gate->release();
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == 1; }));
  gate->release();
  for (int id = 11; id <= 13; ++id) ASSERT_TRUE(fake.wait_reply(1, id)) << id;
  EXPECT_EQ(gate->finished, 5);
  EXPECT_TRUE(fake.connection(1).open);
  ASSERT_TRUE(eventually([&] { return account->held(PeerAccount::Kind::Requests) == 0; }));
}

// The most a socket sends ahead of a peer that reads nothing: the kernel's
// ceiling for a send buffer (tcp_wmem's last field).
std::size_t send_buffer_ceiling() {
  std::istringstream fields(test::read_text("/proc/sys/net/ipv4/tcp_wmem"));
  std::size_t low = 0, start = 0, most = 0;
  fields >> low >> start >> most;
  return most;
}

// The fake's receive buffer in that test: fixed, so the kernel takes no more.
constexpr int kHeldReceiveBuffer = 64 * 1024;

// "test.big": a reply larger than the sockets' buffers hold (the client's
// send buffer at its largest and the fake's fixed receive buffer, which the
// kernel doubles), twice over; no larger, as the sanitizer build reads and
// parses it slowly.
asio::awaitable<Result<Json>> big_or_dispatch(std::shared_ptr<std::atomic<int>> made, const Json& request) {
  if (protocol::request_method(request) != "test.big") co_return co_await test::dispatch_client_request(request);
  const std::size_t held = send_buffer_ceiling() + 2 * static_cast<std::size_t>(kHeldReceiveBuffer);
  Json big{{"blob", std::string(2 * held, 'x')}};
  ++*made;  // its reply is queued in this same turn
  co_return big;
}

// How long a reply of some MiB may take to arrive on a loaded sanitizer
// build; a passing run goes on as soon as it is there.
constexpr auto kBigReplyWait = std::chrono::minutes(3);

TEST_F(WsClientTest, AWriteThePeerDoesNotTakeHoldsOnePingHoweverManyTicksPass) {
  FakeControlPlane::Options options;
  options.lifetime = std::chrono::minutes(5);  // beyond kBigReplyWait
  FakeControlPlane fake(options);
  ASSERT_TRUE(fake.fix_receive_buffer(kHeldReceiveBuffer));
  ManualClock& clock = manual_;
  auto made = std::make_shared<std::atomic<int>>(0);
  auto d = deps({fake.ws_url(), "t", ""});
  d.clock = &clock;
  d.timings.ping_period = 20s;
  d.dispatch = [made](const Json& request) { return big_or_dispatch(made, request); };
  start(std::move(d));
  ASSERT_TRUE(fake.wait_frames(0, 1));
  fake.hold_reading(0, true);
  // The fake's read under way takes this reply; then it reads nothing.
  fake.request(0, "first", "ping");
  ASSERT_TRUE(fake.wait_reply(0, "first"));
  fake.request(0, "big", "test.big");
  ASSERT_TRUE(eventually([&] { return *made == 1; }));
  for (int i = 0; i < 5; ++i) tick(clock);
  fake.hold_reading(0, false);
  fake.request(0, "after", "ping");
  ASSERT_TRUE(fake.wait_reply(0, "after", kBigReplyWait));
  ASSERT_TRUE(fake.has_reply(0, "big"));
  auto frames = fake.frames(0);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const test::Frame& f) { return f.kind == FrameKind::Ping; }),
            1);
  EXPECT_TRUE(fake.connection(0).open);
}

// "test.room": reserves `mib` MiB of reply room, notes its name as let in,
// then waits for the gate.
struct RoomGate {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> let_in;
  std::vector<std::string> admitted() {
    std::lock_guard lk(mu);
    return let_in;
  }
};

asio::awaitable<Result<Json>> room_body(std::shared_ptr<RoomGate> gate, const protocol::Request& request) {
  const Json& params = request.envelope["params"];
  co_await request.reply_room(params["mib"].get<std::size_t>() << 20);
  {
    std::lock_guard lk(gate->mu);
    gate->let_in.push_back(params["name"].get<std::string>());
  }
  co_await gate->clock.sleep_for(1h);
  co_return Json{{"room", true}};
}

asio::awaitable<Result<Json>> room_or_dispatch(std::shared_ptr<RoomGate> gate, const protocol::Request& request) {
  if (protocol::request_method(request) != "test.room") co_return co_await test::dispatch_client_request(request);
  co_return co_await room_body(gate, request);
}

// Reply room is let out in order of asking: a small reply that would fit
// waits behind a larger one asked before it, a reply larger than the whole
// room is built once nothing else holds any, and each is answered.
TEST_F(WsClientTest, ReplyRoomIsTakenInTurnAndAReplyLargerThanItStillRuns) {
  FakeControlPlane fake;
  auto gate = std::make_shared<RoomGate>();
  auto d = deps({fake.ws_url(), "t", ""});
  d.dispatch = [gate](const protocol::Request& request) { return room_or_dispatch(gate, request); };
  start(std::move(d));
  ASSERT_TRUE(fake.wait_frames(0, 1));
  constexpr std::size_t kRoomMib = kMaxReservedReplyBytes >> 20;
  const std::pair<const char*, std::size_t> asks[] = {
      {"most", kRoomMib - 8}, {"past the room", 2 * kRoomMib}, {"small", 4}};
  for (const auto& [name, mib] : asks) fake.request(0, name, "test.room", Json{{"name", name}, {"mib", mib}});
  // Read in order and started at once: by this reply the other two wait.
  fake.request(0, "after", "ping");
  ASSERT_TRUE(fake.wait_reply(0, "after"));
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == 1; }));
  EXPECT_EQ(gate->admitted(), (std::vector<std::string>{"most"}));
  for (std::size_t i = 1; i < std::size(asks); ++i) {
    gate->clock.advance(1h);
    ASSERT_TRUE(fake.wait_reply(0, asks[i - 1].first)) << asks[i - 1].first;
    ASSERT_TRUE(eventually([&] { return gate->admitted().size() == i + 1 && gate->clock.sleepers() == 1; }))
        << gate->admitted().size();
  }
  EXPECT_EQ(gate->admitted(), (std::vector<std::string>{"most", "past the room", "small"}));
  gate->clock.advance(1h);
  EXPECT_TRUE(fake.wait_reply(0, "small"));
}

// Where a method body ran: before its hops, on the blocking pool, on the
// main thread, and after each hop.
struct HopRecord {
  std::thread::id before, pool, after_pool, main, after_main;
  bool marked_as_worker = false;
};

asio::awaitable<Result<Json>> hop_or_dispatch(Runtime* rt, shell::AppHandle app, std::shared_ptr<HopRecord> rec,
                                              const Json& request) {
  if (protocol::request_method(request) != "test.hops") co_return co_await test::dispatch_client_request(request);
  rec->before = std::this_thread::get_id();
  rec->marked_as_worker = on_runtime_worker();
  auto where = [] { return std::this_thread::get_id(); };
  rec->pool = co_await rt->run_blocking(where);
  rec->after_pool = std::this_thread::get_id();
  rec->main = co_await app.on_main(where);
  rec->after_main = std::this_thread::get_id();
  co_return Json{{"hopped", true}};
}

TEST_F(WsClientTest, AMethodThatHopsToThePoolAndTheMainThreadRepliesFromTheSessionThread) {
  FakeControlPlane fake;
  auto app = test::client_command_app({});
  auto rec = std::make_shared<HopRecord>();
  auto d = deps({fake.ws_url(), "t", ""});
  d.dispatch = [rt = &rt_, handle = app->handle(), rec](const Json& request) {
    return hop_or_dispatch(rt, handle, rec, request);
  };
  start(std::move(d));
  ASSERT_TRUE(fake.wait_connections(1));
  fake.request(0, 1, "test.hops");
  fake.request(0, 2, "ping");
  EXPECT_EQ(fake.wait_reply_text(0, 1), R"({"id":1,"result":{"hopped":true}})");
  ASSERT_TRUE(fake.wait_reply(0, 2));
  // The body went away twice and came back to the thread it started on,
  // which the worker check covers and which is neither the pool nor main.
  EXPECT_EQ(rec->after_pool, rec->before);
  EXPECT_EQ(rec->after_main, rec->before);
  EXPECT_NE(rec->pool, rec->before);
  EXPECT_NE(rec->main, rec->before);
  EXPECT_NE(rec->main, std::this_thread::get_id());
  EXPECT_TRUE(rec->marked_as_worker);
}

TEST_F(WsClientTest, StopCancelsWaitingRequestsAndRunReturnsAfterAHopUnderWay) {
  FakeControlPlane fake;
  auto gate = std::make_shared<SlowGate>();
  auto unblock = std::make_shared<std::promise<void>>();
  auto blocked = std::make_shared<std::atomic<int>>(0);  // 1: on the pool, 2: back from it
  auto d = deps({fake.ws_url(), "t", ""});
  d.dispatch = [gate, rt = &rt_, release = unblock->get_future().share(),
                blocked](const Json& request) -> asio::awaitable<Result<Json>> {
    if (protocol::request_method(request) != "test.blocking") co_return co_await slow_or_dispatch(gate, request);
    auto wait = [release, blocked] {
      *blocked = 1;
      release.wait();
    };
    co_await rt->run_blocking(wait);
    *blocked = 2;
    co_return Json{{"blocked", true}};
  };
  start(std::move(d));
  ASSERT_TRUE(fake.wait_connections(1));
  fake.request(0, "slow", "test.slow");
  fake.request(0, "blocked", "test.blocking");
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() > 0 && *blocked == 1; }));

  client_->stop();
  ASSERT_TRUE(fake.wait_closed(0));
  // The slow request is cancelled at its wait; the one on the pool holds
  // the end of run until it is back.
  ASSERT_TRUE(eventually([&] { return gate->clock.sleepers() == 0; }));
  EXPECT_NE(done_.wait_for(0s), std::future_status::ready);
  unblock->set_value();
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*blocked, 2);
  EXPECT_EQ(gate->finished, 0);
  EXPECT_FALSE(fake.has_reply(0, "slow"));
  EXPECT_FALSE(fake.has_reply(0, "blocked"));
  EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(WsClientTest, BacksOffTwoFourEightUpToSixtyWithoutARefreshToken) {
  // Shared with the decider: the session reconnects until TearDown, after
  // the test's locals have gone.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  FakeControlPlane fake;
  fake.on_upgrade(
      [refuse](const UpgradeRequest&) { return *refuse ? UpgradeDecision::refuse(503) : UpgradeDecision::accept(); });
  start(deps({fake.ws_url(), "t", ""}));
  ASSERT_TRUE(wait_log("s 后重连...", 8));
  std::vector<int> waits;
  std::regex wait_line(R"(\[ws\] (\d+)s 后重连\.\.\.)");
  for (const auto& line : ws_log()) {
    std::smatch m;
    if (std::regex_match(line, m, wait_line)) waits.push_back(std::stoi(m[1]));
  }
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_TRUE(fake.http_requests().empty());  // no refresh without a refresh token
  EXPECT_FALSE(connected());

  // A good connection sets the ladder back to its start.
  *refuse = false;
  ASSERT_TRUE(fake.wait_connections(1));
  test::LogCapture::get().clear();
  fake.drop(0);
  ASSERT_TRUE(wait_log("s 后重连..."));
  EXPECT_EQ(log_count("[ws] 2s 后重连..."), 1u);
}

TEST_F(WsClientTest, UnreachableControlPlaneRefreshesBeforeEachWait) {
  std::string nowhere;
  {
    FakeControlPlane gone;
    nowhere = gone.ws_url();
  }
  start(deps({nowhere, "t", "r"}));
  ASSERT_TRUE(wait_log("s 后重连...", 2));
  std::vector<std::string> kinds;
  for (const auto& line : ws_log()) {
    if (line.starts_with("[ws] 连接失败: "))
      kinds.push_back("connect");
    else if (line.starts_with("[ws] 自动续期失败: 续期请求失败: "))
      kinds.push_back("refresh");
    else if (line.ends_with("s 后重连..."))
      kinds.push_back("wait");
  }
  kinds.resize(6);
  EXPECT_EQ(kinds, (std::vector<std::string>{"connect", "refresh", "wait", "connect", "refresh", "wait"}));
}

// A control plane that hands out fresh tokens and refuses every upgrade.
// Time moves only by hand: while the session sits in its back-off nothing
// else can happen, so each step's attempts and refreshes can be counted.
class WsClientStorm : public WsClientTest {
 protected:
  void start_refused(const std::string& refresh_body) {
    fake_.on_upgrade([](const UpgradeRequest&) { return UpgradeDecision::refuse(401); });
    fake_.on_http(kRefreshPath, HttpReply{200, refresh_body});
    auto d = deps({fake_.ws_url(), "old", "r1"});
    d.clock = &manual_;
    d.timings.backoff_unit = 1s;
    start(std::move(d));
  }
  // True once the session waits on the clock.
  bool parked() {
    return eventually([&] { return manual_.sleepers() > 0; });
  }
  std::vector<int> waits() {
    std::vector<int> out;
    std::regex wait_line(R"(\[ws\] (\d+)s 后重连\.\.\.)");
    for (const auto& line : ws_log()) {
      std::smatch m;
      if (std::regex_match(line, m, wait_line)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  FakeControlPlane fake_;
};

TEST_F(WsClientStorm, AttemptsAndRefreshesKeepToTheBackoff) {
  start_refused(R"({"token":"fresh","refresh_token":"r2"})");
  // The first refresh earns one reconnect at once; that one failing too
  // goes to the ladder without another refresh.
  ASSERT_TRUE(parked());
  EXPECT_EQ(fake_.upgrades().size(), 2u);
  EXPECT_EQ(fake_.http_requests().size(), 1u);
  EXPECT_EQ(waits(), (std::vector<int>{2}));

  // From then on each step of the ladder holds one attempt and one refresh.
  const std::vector<int> ladder = {2, 4, 8, 16, 32, 60, 60};
  for (std::size_t step = 1; step < ladder.size(); ++step) {
    SCOPED_TRACE(step);
    manual_.advance(std::chrono::seconds(ladder[step - 1]));
    ASSERT_TRUE(parked());
    EXPECT_EQ(fake_.upgrades().size(), step + 2);
    EXPECT_EQ(fake_.http_requests().size(), step + 1);
  }
  EXPECT_EQ(waits(), ladder);
  EXPECT_EQ(log_count("[ws] token 已续期，立即重连"), 1u);
  EXPECT_EQ(log_count("[ws] 自动续期成功（新 token 已保存）"), ladder.size());
  auto ups = fake_.upgrades();
  EXPECT_EQ(ups.front().query.at("token"), "old");
  for (std::size_t i = 1; i < ups.size(); ++i) EXPECT_EQ(ups[i].query.at("token"), "fresh") << i;
  EXPECT_FALSE(connected());
}

TEST_F(WsClientStorm, AGoodConnectionEarnsTheNextStreakItsReconnectAtOnce) {
  // Shared with the decider, which the fixture's fake outlives the test with.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  fake_.on_upgrade(
      [refuse](const UpgradeRequest&) { return *refuse ? UpgradeDecision::refuse(401) : UpgradeDecision::accept(); });
  fake_.on_http(kRefreshPath, HttpReply{200, R"({"token":"fresh","refresh_token":"r2"})"});
  auto d = deps({fake_.ws_url(), "old", "r1"});
  d.clock = &manual_;
  d.timings.backoff_unit = 1s;
  start(std::move(d));
  ASSERT_TRUE(parked());
  *refuse = false;
  manual_.advance(2s);
  ASSERT_TRUE(fake_.wait_connections(1));
  ASSERT_TRUE(eventually([&] { return connected(); }));

  *refuse = true;
  test::LogCapture::get().clear();
  const std::size_t before = fake_.upgrades().size();
  fake_.drop(0);
  // Connected, the session sleeps on the clock for its pings: wait for the back-off.
  ASSERT_TRUE(wait_log("s 后重连..."));
  ASSERT_TRUE(parked());
  EXPECT_EQ(log_count("[ws] token 已续期，立即重连"), 1u);
  EXPECT_EQ(fake_.upgrades().size(), before + 1);
  EXPECT_EQ(waits(), (std::vector<int>{2}));  // the ladder starts over after a good connection
}

TEST_F(WsClientStorm, ATokenWithALineBreakIsRefusedAsAFailedRefresh) {
  start_refused(R"({"token":"bad\r\nX-Injected: 1","refresh_token":"r2"})");
  ASSERT_TRUE(parked());
  EXPECT_EQ(log_count("[ws] 自动续期失败: 续期响应的 token 含回车或换行"), 1u);
  EXPECT_EQ(fake_.upgrades().size(), 1u);
  EXPECT_EQ(waits(), (std::vector<int>{2}));
  EXPECT_EQ(memory_->get().token, "old");
  EXPECT_EQ(memory_->get().refresh_token, "r1");

  manual_.advance(2s);
  ASSERT_TRUE(parked());
  EXPECT_EQ(fake_.upgrades().size(), 2u);
  EXPECT_EQ(fake_.upgrades().back().query.at("token"), "old");
  EXPECT_EQ(log_count("[ws] 自动续期失败: 续期响应的 token 含回车或换行"), 2u);
  EXPECT_EQ(log_count("立即重连"), 0u);
  for (const auto& line : ws_log()) EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
}

TEST_F(WsClientTest, WaitsForACompleteConfiguration) {
  FakeControlPlane fake;
  start(deps({fake.ws_url(), "", "r"}));
  ASSERT_TRUE(wait_log("[ws] 配置未就绪，等待中...", 3));
  EXPECT_TRUE(fake.upgrades().empty());
  memory_->set({fake.ws_url(), "late", ""});  // noticed at the next check
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_EQ(fake.upgrades().at(0).target, "/ws?token=late");
}

TEST_F(WsClientTest, AQueryInTheWsUrlGetsTheTokenWithAnAmpersand) {
  FakeControlPlane fake;
  start(deps({fake.ws_url("/ws?tenant=7"), "t1", ""}));
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_EQ(fake.upgrades().at(0).target, "/ws?tenant=7&token=t1");
  EXPECT_TRUE(wait_log("[ws] 已连接: " + fake.ws_url("/ws")));
  EXPECT_EQ(log_count("tenant"), 0u);
}

TEST_F(WsClientTest, RefusesWsUrlsThatAreUnsafeToConnectTo) {
  FakeControlPlane fake;
  std::string port = std::to_string(fake.port());
  for (std::string url : {"ws://user:secret-pw@127.0.0.1:" + port + "/ws", "ws://127.0.0.1:" + port + "\\ws",
                          "http://127.0.0.1:" + port + "/ws", "ws://127.0.0.1:" + port + "/ws#frag"}) {
    SCOPED_TRACE(url);
    test::LogCapture::get().clear();
    Runtime rt(1, 1);
    auto memory = std::make_shared<MemoryConfig>(SessionSettings{url, "t", ""});
    WsClientDeps d;
    d.config = memory;
    d.connected = std::make_shared<AsyncCell<bool>>(false);
    d.timings = quick();
    d.runtime = &rt;
    auto client = WsClient::create(std::move(d));
    auto done = asio::co_spawn(rt.context(), client->run(), asio::use_future);
    ASSERT_TRUE(wait_log("[ws] ws_url 拒绝连接（"));
    // Warned once however often the configuration is read again.
    ASSERT_TRUE(eventually([&] { return memory->reads() >= 5; }));
    client->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    rt.shutdown();
    EXPECT_EQ(log_count("拒绝连接"), 1u);
    EXPECT_EQ(log_count("secret-pw"), 0u);
  }
  EXPECT_TRUE(fake.upgrades().empty());
}

// Refresh and write-back through the real configuration and config.json.
class WsClientConfig : public WsClientTest {
 protected:
  void set_config(const std::string& ws_url, const std::string& token, const std::string& refresh) {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = ws_url;
    cfg->token = token;
    cfg->refresh_token = refresh;
    ASSERT_TRUE(client::save_config_file(*cfg, client::config_path()));
  }
  TokenPair stored() {
    auto cfg = client::client_config().lock_blocking();
    return {cfg->token, cfg->refresh_token};
  }
  void start_configured() {
    WsClientDeps d;
    d.config = client_session_config();
    d.connected = connected_;
    d.timings = quick();
    d.runtime = &rt_;
    d.dispatch = test::client_dispatcher();
    start(std::move(d));
  }
  // config.json holds the tokens protected; a fresh load opens them again.
  bool file_has_empty_tokens() {
    auto j = Json::parse(test::read_text(client::config_path()));
    return j["token"] == "" && j["refresh_token"] == "";
  }

  test::TempHome home_;
};

TEST_F(WsClientConfig, RefusedUpgradeRefreshesAndReconnectsAtOnceWithTheNewToken) {
  FakeControlPlane fake;
  fake.on_upgrade([](const UpgradeRequest& up) {
    return up.query.at("token") == "old" ? UpgradeDecision::refuse(401, "expired") : UpgradeDecision::accept();
  });
  fake.on_http(kRefreshPath, std::vector<HttpReply>{{200, R"({"token":"new","refresh_token":"r2"})"},
                                                    {200, R"({"token":"newer","refresh_token":"r3"})"}});
  set_config(fake.ws_url(), "old", "r1");
  start_configured();
  ASSERT_TRUE(fake.wait_connections(1));
  auto ups = fake.upgrades();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].query.at("token"), "old");
  EXPECT_EQ(ups[1].query.at("token"), "new");
  EXPECT_EQ(fake.http_requests().at(0).body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(log_count("[ws] 连接失败: The WebSocket handshake was declined by the remote peer (HTTP 401)"), 1u);
  EXPECT_EQ(log_count("[ws] 自动续期成功（新 token 已保存）"), 1u);
  EXPECT_EQ(log_count("[ws] token 已续期，立即重连"), 1u);
  EXPECT_EQ(log_count("后重连..."), 0u);
  EXPECT_EQ(stored(), (TokenPair{"new", "r2"}));
  EXPECT_FALSE(file_has_empty_tokens());

  // The next refresh sends the refresh token of the last one.
  fake.drop(0);
  ASSERT_TRUE(fake.wait_connections(2));
  EXPECT_EQ(fake.http_requests().at(1).body, R"({"refresh_token":"r2"})");
  EXPECT_EQ(fake.upgrades().back().query.at("token"), "newer");
  EXPECT_EQ(stored(), (TokenPair{"newer", "r3"}));
}

TEST_F(WsClientConfig, ALogoutEndsTheSessionAndALoginStartsAnother) {
  FakeControlPlane fake;
  set_config(fake.ws_url(), "t1", "");
  start_configured();
  ASSERT_TRUE(fake.wait_connections(1));
  ASSERT_TRUE(eventually([&] { return connected(); }));

  set_config(fake.ws_url(), "", "");  // logout
  end_session_for_config_change();
  ASSERT_TRUE(fake.wait_closed(0));
  EXPECT_TRUE(eventually([&] { return !connected(); }));
  ASSERT_TRUE(wait_log("[ws] 配置未就绪，等待中...", 3));
  EXPECT_EQ(fake.upgrades().size(), 1u);

  set_config(fake.ws_url("/ws2"), "t2", "");  // login
  end_session_for_config_change();
  // A poll that reads the new configuration just before the change is
  // announced connects once more than needed: the change ends that one.
  auto first = fake.wait_frame([](const test::Frame& f) { return f.conn >= 1; });
  ASSERT_TRUE(first);
  EXPECT_EQ(fake.connection(first->conn).target, "/ws2?token=t2");
  EXPECT_EQ(first->data, kRegister);
}

TEST_F(WsClientConfig, AChangeCutsABackoffShort) {
  FakeControlPlane fake;
  fake.on_upgrade([](const UpgradeRequest& up) {
    return up.query.at("token") == "t1" ? UpgradeDecision::refuse(401) : UpgradeDecision::accept();
  });
  set_config(fake.ws_url(), "t1", "");
  WsClientDeps d;
  d.config = client_session_config();
  d.connected = connected_;
  d.timings = quick();
  d.timings.backoff_unit = 60s;  // the first wait would last two minutes
  d.runtime = &rt_;
  d.dispatch = test::client_dispatcher();
  start(std::move(d));
  ASSERT_TRUE(wait_log("[ws] 2s 后重连..."));
  set_config(fake.ws_url(), "t2", "");
  end_session_for_config_change();
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_EQ(fake.connection(0).target, "/ws?token=t2");
}

TEST_F(WsClientConfig, ARefreshNeverUndoesALogout) {
  FakeControlPlane fake;
  fake.on_upgrade([](const UpgradeRequest& up) {
    return up.query.at("token") == "old" ? UpgradeDecision::refuse(401) : UpgradeDecision::accept();
  });
  // The refresh is still under way when the user logs out.
  fake.on_http(kRefreshPath, HttpReply{200, R"({"token":"new","refresh_token":"r2"})", {}, 1000ms});
  set_config(fake.ws_url(), "old", "r1");
  start_configured();
  ASSERT_TRUE(fake.wait_http_requests(1));
  set_config(fake.ws_url(), "", "");
  end_session_for_config_change();

  ASSERT_TRUE(wait_log("[ws] 自动续期成功（配置已变更，新 token 不写回，仅用于本次会话）"));
  ASSERT_TRUE(wait_log("[ws] 配置未就绪，等待中...", 3));
  EXPECT_EQ(stored(), (TokenPair{"", ""}));
  EXPECT_TRUE(file_has_empty_tokens());
  EXPECT_EQ(log_count("[ws] 自动续期成功（新 token 已保存）"), 0u);
  for (const auto& up : fake.upgrades()) EXPECT_EQ(up.query.at("token"), "old");
  EXPECT_EQ(fake.connections(), 0u);
}

class WsClientTls : public WsClientTest {
 protected:
  test::TlsIdentity local_ = test::make_throwaway_identity({"localhost"}, {"127.0.0.1"});
};

TEST_F(WsClientTls, WssVerifiesTheServerAndNamesItInSni) {
  FakeControlPlane fake(FakeControlPlane::Options{local_, std::chrono::seconds(60)});
  auto d = deps({fake.ws_url("/ws", "localhost"), "t", ""});
  d.extra_ca_pem = local_.cert_pem;
  start(std::move(d));
  ASSERT_TRUE(fake.wait_frames(0, 1));
  EXPECT_EQ(fake.frames(0)[0].data, kRegister);
  EXPECT_EQ(fake.tls_server_names().at(0), "localhost");
  fake.request(0, 1, "ping");
  EXPECT_EQ(fake.wait_reply_text(0, 1), R"({"id":1,"result":{"pong":true}})");
}

TEST_F(WsClientTls, WssRefusesAnUntrustedOrMisnamedCertificate) {
  auto other = test::make_throwaway_identity({"other.test"}, {});
  FakeControlPlane untrusted(FakeControlPlane::Options{local_, std::chrono::seconds(60)});
  FakeControlPlane misnamed(FakeControlPlane::Options{other, std::chrono::seconds(60)});
  for (auto* fake : {&untrusted, &misnamed}) {
    test::LogCapture::get().clear();
    Runtime rt(1, 1);
    auto memory = std::make_shared<MemoryConfig>(SessionSettings{fake->ws_url("/ws", "localhost"), "t", ""});
    WsClientDeps d;
    d.config = memory;
    d.connected = std::make_shared<AsyncCell<bool>>(false);
    d.timings = quick();
    d.runtime = &rt;
    if (fake == &misnamed) d.extra_ca_pem = other.cert_pem;  // trusted, but for another name
    auto client = WsClient::create(std::move(d));
    auto done = asio::co_spawn(rt.context(), client->run(), asio::use_future);
    EXPECT_TRUE(wait_log("certificate verify failed", 2));
    client->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    rt.shutdown();
    EXPECT_EQ(fake->connections(), 0u);
    EXPECT_TRUE(fake->upgrades().empty());
  }
}

// Under load the writer gathers what is queued into one write. Every request
// is answered exactly once; a pong leaves before the reply to the request
// the peer sent after its ping (the client reads that request only once
// the pong is written); a close frame is answered and ends the connection,
// with no reply twice before it. (Which order the close takes among the
// frames gathered with it: gather_stream_test.)
TEST_F(WsClientTls, RepliesGatheredUnderLoadKeepPongsAndCloseInTheirPlace) {
  FakeControlPlane plain;
  FakeControlPlane tls(FakeControlPlane::Options{local_, std::chrono::seconds(60)});
  constexpr int kRequests = 400;
  constexpr int kPingEvery = 25;
  for (auto* fake : {&plain, &tls}) {
    SCOPED_TRACE(fake == &plain ? "ws" : "wss");
    test::LogCapture::get().clear();
    OwnSession session({fake->ws_url("/ws", "localhost"), "t", ""},
                       [&](WsClientDeps& d) { d.extra_ca_pem = local_.cert_pem; });
    ASSERT_TRUE(fake->wait_frames(0, 1));
    for (int i = 0; i < kRequests; ++i) {
      fake->request(0, i, "ping");
      if (i % kPingEvery == 0) fake->send_ping(0, std::to_string(i));
    }
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(fake->wait_reply(0, i)) << i;

    std::map<int, int> replies;                    // id: how many
    std::map<int, std::size_t> reply_at, pong_at;  // frame positions
    auto frames = fake->frames(0);
    for (std::size_t k = 1; k < frames.size(); ++k) {
      if (frames[k].kind == FrameKind::Text) {
        int id = Json::parse(frames[k].data).at("id").get<int>();
        replies[id]++;
        reply_at[id] = k;
      } else if (frames[k].kind == FrameKind::Pong) {
        pong_at[std::stoi(frames[k].data)] = k;
      }
    }
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [id, n] : replies) EXPECT_EQ(n, 1) << id;
    ASSERT_EQ(pong_at.size(), static_cast<std::size_t>(kRequests / kPingEvery));
    for (const auto& [ping, at] : pong_at) EXPECT_LT(at, reply_at.at(ping + 1)) << ping;

    for (int i = 0; i < kRequests; ++i) fake->request(0, kRequests + i, "ping");
    fake->send_close(0, 1000);
    ASSERT_TRUE(fake->wait_closed(0));
    auto last = fake->frames(0);
    // The close handshake completed on the client's side (its reader sees
    // the end only after the answer is written and the socket torn down).
    EXPECT_TRUE(wait_log("[ws] 服务器关闭连接"));
    std::set<int> late;
    for (const auto& f : last) {
      if (f.kind == FrameKind::Text && f.data != kRegister) {
        EXPECT_TRUE(late.insert(Json::parse(f.data).at("id").get<int>()).second) << f.data;
      }
    }
    ASSERT_TRUE(fake->wait_frames(1, 1));  // and the session goes on
    EXPECT_EQ(fake->frames(1)[0].data, kRegister);
  }
}

// A peer that accepts TCP and then never answers, neither the upgrade nor
// the TLS handshake, costs one connect time-out; then the attempt fails like
// any other (refresh, back-off) and the next one starts.
TEST_F(WsClientTls, ASilentPeerTimesOutAndTheSessionTriesAgain) {
  FakeControlPlane plain;
  FakeControlPlane tls(FakeControlPlane::Options{local_, std::chrono::seconds(60)});
  for (auto* fake : {&plain, &tls}) {
    SCOPED_TRACE(fake == &plain ? "upgrade" : "tls");
    test::LogCapture::get().clear();
    fake->set_silent(true);
    Runtime rt(2, 1);
    WsClientDeps d;
    d.config = std::make_shared<MemoryConfig>(SessionSettings{fake->ws_url(), "t", "r"});
    d.connected = std::make_shared<AsyncCell<bool>>(false);
    d.timings = quick();
    // Long enough for a handshake on a loaded sanitizer build, so that the
    // attempt after the peer speaks again connects.
    d.timings.connect_timeout = 2s;
    d.runtime = &rt;
    d.extra_ca_pem = local_.cert_pem;
    d.refresh = [](std::string, std::string) -> asio::awaitable<Result<TokenPair>> {
      co_return fail("续期请求失败: 测试");
    };
    auto client = WsClient::create(std::move(d));
    auto done = asio::co_spawn(rt.context(), client->run(), asio::use_future);

    ASSERT_TRUE(fake->wait_silent_accepts(3, 60s));
    ASSERT_TRUE(wait_log("s 后重连...", 2));
    std::vector<std::string> kinds;
    for (const auto& line : ws_log()) {
      if (line == "[ws] 连接超时（2 s 内未完成握手），稍后重试")
        kinds.push_back("timeout");
      else if (line == "[ws] 自动续期失败: 续期请求失败: 测试")
        kinds.push_back("refresh");
      else if (line.ends_with("s 后重连..."))
        kinds.push_back("wait");
      else
        kinds.push_back(line);
    }
    kinds.resize(6);
    EXPECT_EQ(kinds, (std::vector<std::string>{"timeout", "refresh", "wait", "timeout", "refresh", "wait"}));
    EXPECT_TRUE(fake->wait_silent_closed(2));  // each abandoned socket is closed
    EXPECT_EQ(fake->connections(), 0u);

    // Once the peer answers, an attempt connects.
    fake->set_silent(false);
    ASSERT_TRUE(fake->wait_frames(0, 1, 60s));
    EXPECT_EQ(fake->frames(0)[0].data, kRegister);
    client->stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    rt.shutdown();
  }
}

TEST_F(WsClientTest, ACancelEndsAnAttemptOnASilentPeer) {
  FakeControlPlane fake;
  fake.set_silent(true);
  auto d = deps({fake.ws_url(), "t", ""});
  d.timings.connect_timeout = 600s;
  start(std::move(d));
  ASSERT_TRUE(fake.wait_silent_accepts(1));
  memory_->set({fake.ws_url("/ws2"), "t2", ""});
  fake.set_silent(false);
  client_->end_session_for_config_change();
  ASSERT_TRUE(fake.wait_silent_closed(1));
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_EQ(fake.connection(0).target, "/ws2?token=t2");
  EXPECT_EQ(log_count("[ws] 连接超时"), 0u);
  EXPECT_EQ(log_count("[ws] 连接失败"), 0u);
}

}  // namespace
}  // namespace vt::link
