// One connect attempt against the fake control plane: which step fails or
// runs out of time, cancelling from outside, the upgrade request and the
// message cap. Every wait is for an event and bounded.
#include "src/net/ws_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <set>

#include "runtime/runtime.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/fake_tls.hpp"

namespace vt::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeControlPlane;
using ErrorCode = boost::system::error_code;

// A silent peer must be given up after this; the others must never reach it.
constexpr Duration kShort = 200ms;
constexpr Duration kLong = 60s;
constexpr std::size_t kCap = std::size_t{1} << 20;

// What became of an attempt: none when it connected.
using Outcome = std::optional<WsConnectError>;

class WsConnectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kept_.reset();
    rt_.shutdown();
  }

  // Runs `body` on a strand of its own; `attempt` is published before `run`
  // starts so a test may cancel it from that strand.
  template <class T>
  std::future<T> on_strand(std::function<asio::awaitable<T>()> body) {
    return asio::co_spawn(strand_, std::move(body), asio::use_future);
  }

  // A stream that connects is kept until the test ends.
  Outcome connect(const std::string& url_text, WsConnectOptions options) {
    auto url = parse_url(url_text);
    EXPECT_TRUE(url.has_value()) << url_text;
    auto done = on_strand<Outcome>([&, u = *url, options]() -> asio::awaitable<Outcome> {
      WsConnect attempt(strand_, options);
      auto ws = co_await attempt.run(u);
      if (!ws) co_return ws.error();
      kept_.emplace(std::move(*ws));
      co_return std::nullopt;
    });
    EXPECT_EQ(done.wait_for(test::kWait), std::future_status::ready) << url_text;
    return done.get();
  }

  WsConnectOptions options(Duration deadline, const test::TlsIdentity* trusted = nullptr) {
    return {deadline, kCap, trusted ? make_tls_client_context(trusted->cert_pem) : nullptr};
  }

  Runtime rt_{2, 1};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(rt_.context());
  std::optional<WsStream> kept_;
  test::TlsIdentity local_ = test::make_throwaway_identity({"localhost"}, {"127.0.0.1"});
};

TEST_F(WsConnectTest, EachStepFailsOrTimesOutUnderItsOwnName) {
  std::string nowhere;
  {
    FakeControlPlane gone;
    nowhere = gone.ws_url();
  }
  FakeControlPlane silent;
  silent.set_silent(true);
  FakeControlPlane silent_tls(FakeControlPlane::Options{local_, std::chrono::seconds(60)});
  silent_tls.set_silent(true);
  FakeControlPlane refusing;
  refusing.on_upgrade([](const test::UpgradeRequest&) { return test::UpgradeDecision::refuse(401, "expired"); });
  FakeControlPlane untrusted(FakeControlPlane::Options{local_, std::chrono::seconds(60)});

  struct Case {
    const char* name;
    std::string url;
    WsConnectOptions options;
    WsConnectStep step;
    WsConnectFault fault;
    std::string text;  // contained in the failure's text
  } cases[] = {
      {"scheme", "http://127.0.0.1:9/ws", options(kLong), WsConnectStep::Address, WsConnectFault::Failed,
       "URL scheme not supported"},
      {"refused", nowhere, options(kLong), WsConnectStep::Connect, WsConnectFault::Failed, ""},
      {"silent upgrade", silent.ws_url(), options(kShort), WsConnectStep::Upgrade, WsConnectFault::TimedOut, ""},
      {"silent tls", silent_tls.ws_url("/ws", "localhost"), options(kShort, &local_), WsConnectStep::Tls,
       WsConnectFault::TimedOut, ""},
      {"untrusted", untrusted.ws_url("/ws", "localhost"), options(kLong), WsConnectStep::Tls, WsConnectFault::Failed,
       "certificate verify failed"},
      {"declined", refusing.ws_url(), options(kLong), WsConnectStep::Upgrade, WsConnectFault::Failed,
       "declined by the remote peer (HTTP 401)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(c.url, c.options);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(step_name(r->step), step_name(c.step));
    EXPECT_EQ(r->fault, c.fault);
    EXPECT_NE(r->text.find(c.text), std::string::npos) << r->text;
    if (c.fault == WsConnectFault::Failed) {
      EXPECT_FALSE(r->text.empty());
    } else {
      EXPECT_TRUE(r->text.empty()) << r->text;
    }
  }
  // A given-up attempt leaves no socket behind.
  EXPECT_TRUE(silent.wait_silent_closed(1));
  EXPECT_TRUE(silent_tls.wait_silent_closed(1));
  EXPECT_EQ(untrusted.connections(), 0u);
}

TEST_F(WsConnectTest, ACancelEndsAnAttemptUnderWayAndOneNotYetStarted) {
  FakeControlPlane silent;
  silent.set_silent(true);
  auto url = *parse_url(silent.ws_url());
  auto attempt = std::make_shared<WsConnect>(strand_, options(kLong));
  auto run = [attempt](Url u) -> asio::awaitable<Outcome> {
    auto ws = co_await attempt->run(u);
    if (ws) co_return std::nullopt;
    co_return ws.error();
  };
  auto done = on_strand<Outcome>([run, url] { return run(url); });
  ASSERT_TRUE(silent.wait_silent_accepts(1));
  asio::post(strand_, [attempt] { attempt->cancel(); });
  ASSERT_EQ(done.wait_for(test::kWait), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fault, WsConnectFault::Cancelled);
  EXPECT_TRUE(silent.wait_silent_closed(1));

  FakeControlPlane fake;
  auto early = std::make_shared<WsConnect>(strand_, options(kLong));
  auto later = on_strand<Outcome>([early, u = *parse_url(fake.ws_url())]() -> asio::awaitable<Outcome> {
    early->cancel();
    auto ws = co_await early->run(u);
    if (ws) co_return std::nullopt;
    co_return ws.error();
  });
  ASSERT_EQ(later.wait_for(test::kWait), std::future_status::ready);
  auto e = later.get();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->fault, WsConnectFault::Cancelled);
  EXPECT_TRUE(fake.upgrades().empty());
}

TEST_F(WsConnectTest, TheUpgradeCarriesTheQueryAndOnlyTheHandshakeHeaders) {
  FakeControlPlane fake;
  auto r = connect(fake.ws_url("/ws?tenant=7&token=t"), options(kLong));
  ASSERT_FALSE(r.has_value()) << r->text;
  ASSERT_TRUE(fake.wait_upgrades(1));
  auto up = fake.upgrades().at(0);
  EXPECT_EQ(up.target, "/ws?tenant=7&token=t");
  std::set<std::string> names;
  for (const auto& [k, v] : up.headers) {
    std::string n;
    for (char ch : k) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    names.insert(n);
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}));
  EXPECT_EQ(test::find_header(up.headers, "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  // The stream outlives its attempt.
  ASSERT_TRUE(fake.wait_connections(1));
  EXPECT_TRUE(fake.connection(0).open);
}

TEST_F(WsConnectTest, TheMessageCapIsTheCallers) {
  FakeControlPlane fake;
  auto read_two = [&](WsConnectOptions o) {
    return on_strand<std::vector<ErrorCode>>([&, o]() -> asio::awaitable<std::vector<ErrorCode>> {
      WsConnect attempt(strand_, o);
      auto ws = co_await attempt.run(*parse_url(fake.ws_url()));
      std::vector<ErrorCode> out;
      if (!ws) co_return out;
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < 2; ++i) {
        ErrorCode ec;
        co_await ws->read(buffer, ec);
        buffer.consume(buffer.size());
        out.push_back(ec);
      }
      ws->close();
      co_return out;
    });
  };
  auto got = read_two({kLong, 16, nullptr});
  ASSERT_TRUE(fake.wait_connections(1));
  fake.send_text(0, std::string(16, 'a'));
  fake.send_text(0, std::string(17, 'b'));
  ASSERT_EQ(got.wait_for(test::kWait), std::future_status::ready);
  auto errors = got.get();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]) << errors[0].message();
  EXPECT_EQ(errors[1], boost::beast::websocket::error::message_too_big);
}

}  // namespace
}  // namespace vt::net
