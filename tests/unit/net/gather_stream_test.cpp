// The gathering layer under a client WebSocket, plain and over TLS, against
// a server WebSocket over Beast's in-memory stream: how many writes reach
// the transport, and the order of what the server receives, pongs and close
// frames included. One thread drives both ends, so every step is
// deterministic; waits are for conditions and bounded.
#include "src/net/gather_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/fake_tls.hpp"

namespace vt::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ErrorCode = boost::system::error_code;
using Wire = beast::test::stream;

struct Plain {
  using Client = websocket::stream<GatherStream<Wire>>;
  using Server = websocket::stream<Wire>;

  explicit Plain(asio::io_context& ioc) : client(ioc), server(ioc) { wire().connect(server.next_layer()); }
  Wire& wire() { return client.next_layer().next_layer(); }
  asio::awaitable<void> secure() { co_return; }

  Client client;
  Server server;
};

struct Tls {
  using Client = websocket::stream<GatherStream<beast::ssl_stream<Wire>>>;
  using Server = websocket::stream<beast::ssl_stream<Wire>>;

  static asio::ssl::context server_context(const test::TlsIdentity& id) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(id.cert_pem));
    ctx.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    return ctx;
  }

  explicit Tls(asio::io_context& ioc)
      : identity(test::make_throwaway_identity({"localhost"}, {})),
        client_ctx(asio::ssl::context::tls_client),
        server_ctx(server_context(identity)),
        client(ioc, client_ctx),
        server(ioc, server_ctx) {
    wire().connect(server.next_layer().next_layer());
  }
  Wire& wire() { return client.next_layer().next_layer().next_layer(); }
  asio::awaitable<void> secure() {
    // Trust is ws_connect's business; here only the records matter.
    co_await (client.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
              server.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
  }

  test::TlsIdentity identity;
  asio::ssl::context client_ctx;
  asio::ssl::context server_ctx;
  Client client;
  Server server;
};

template <class Kind>
class GatherStreamTest : public ::testing::Test {
 protected:
  // Runs `task` on the test's context until it ends.
  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; })) << "the task did not end";
    if (failure) std::rethrow_exception(failure);
  }

  template <class Pred>
  bool run_until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      if (ioc_.stopped()) ioc_.restart();  // it stops whenever it runs out of work
      ioc_.run_one_for(10ms);
    }
    return pred();
  }

  void open() {
    run([this]() -> asio::awaitable<void> {
      co_await k_.secure();
      co_await (k_.client.async_handshake("localhost", "/", asio::use_awaitable) &&
                k_.server.async_accept(asio::use_awaitable));
    }());
  }

  // The server reads until the connection ends and records what arrives:
  // "text:<payload>", "pong", "close".
  void record_on_server() {
    k_.server.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) seen_.push_back("pong");
      if (kind == websocket::frame_type::close) seen_.push_back("close");
    });
    asio::co_spawn(ioc_, server_reads(), asio::detached);
  }
  asio::awaitable<void> server_reads() {
    beast::flat_buffer buf;
    for (;;) {
      ErrorCode ec;
      co_await k_.server.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      seen_.push_back("text:" + beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    server_ended_ = true;
  }

  // The client reads too, as the session does, so Beast answers pings and
  // close frames; it notes what it was sent.
  void read_on_client() {
    k_.client.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) client_pinged_ = true;
    });
    asio::co_spawn(ioc_, client_reads(), asio::detached);
  }
  asio::awaitable<void> client_reads() {
    beast::flat_buffer buf;
    ErrorCode ec;
    while (!ec) co_await k_.client.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    client_read_end_ = ec;
    client_ended_ = true;
  }

  // A close frame (code 1000) from the server, written beneath its
  // WebSocket so that its reader still reports every frame that follows.
  asio::awaitable<void> close_from_server() {
    static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xE8};
    co_await asio::async_write(k_.server.next_layer(), asio::buffer(kClose), asio::use_awaitable);
  }

  asio::awaitable<void> write(std::string text) {
    co_await k_.client.async_write(asio::buffer(text), asio::use_awaitable);
  }

  typename Kind::Client::next_layer_type& layer() { return k_.client.next_layer(); }

  asio::io_context ioc_;
  Kind k_{ioc_};
  std::vector<std::string> seen_;
  bool server_ended_ = false;
  bool client_pinged_ = false;
  bool client_ended_ = false;
  ErrorCode client_read_end_;
};

using Kinds = ::testing::Types<Plain, Tls>;
TYPED_TEST_SUITE(GatherStreamTest, Kinds);

TYPED_TEST(GatherStreamTest, GatheredFramesReachTheTransportAsOneWrite) {
  this->open();
  this->record_on_server();
  std::size_t before = this->k_.wire().nwrite();

  // Without a gather every frame is a write of its own.
  this->run([this]() -> asio::awaitable<void> {
    co_await this->write("1");
    co_await this->write("2");
  }());
  EXPECT_EQ(this->k_.wire().nwrite(), before + 2);

  before = this->k_.wire().nwrite();
  this->run([this, before]() -> asio::awaitable<void> {
    this->layer().gather();
    for (const auto& m : std::vector<std::string>{"a", "b", std::string(3000, 'c'), "d"}) co_await this->write(m);
    EXPECT_EQ(this->k_.wire().nwrite(), before) << "nothing goes down before the flush";
    co_await this->layer().async_flush(asio::use_awaitable);
  }());
  EXPECT_EQ(this->k_.wire().nwrite(), before + 1);

  // A flush with nothing collected completes and writes nothing.
  this->run([this]() -> asio::awaitable<void> {
    this->layer().gather();
    co_await this->layer().async_flush(asio::use_awaitable);
  }());
  EXPECT_EQ(this->k_.wire().nwrite(), before + 1);

  ASSERT_TRUE(this->run_until([this] { return this->seen_.size() == 6; }));
  EXPECT_EQ(this->seen_, (std::vector<std::string>{"text:1", "text:2", "text:a", "text:b",
                                                   "text:" + std::string(3000, 'c'), "text:d"}));
}

TYPED_TEST(GatherStreamTest, APongBeastWritesDuringAGatherKeepsItsPlace) {
  this->open();
  this->record_on_server();
  this->read_on_client();
  std::size_t before = this->k_.wire().nwrite();
  this->run([this]() -> asio::awaitable<void> {
    this->layer().gather();
    co_await this->write("a");
    co_await this->k_.server.async_ping({}, asio::use_awaitable);
    // The client's reader takes the ping in and Beast queues the pong in
    // the same step.
    while (!this->client_pinged_) co_await asio::post(this->ioc_, asio::use_awaitable);
    co_await this->write("b");
    co_await this->layer().async_flush(asio::use_awaitable);
  }());
  EXPECT_EQ(this->k_.wire().nwrite(), before + 1);
  ASSERT_TRUE(this->run_until([this] { return this->seen_.size() == 3; }));
  EXPECT_EQ(this->seen_, (std::vector<std::string>{"text:a", "pong", "text:b"}));

  // Outside a gather the pong goes down on its own, at once.
  this->client_pinged_ = false;
  this->run([this]() -> asio::awaitable<void> { co_await this->k_.server.async_ping({}, asio::use_awaitable); }());
  ASSERT_TRUE(this->run_until([this] { return this->seen_.size() == 4; }));
  EXPECT_EQ(this->seen_.back(), "pong");
}

TYPED_TEST(GatherStreamTest, ACloseReplyDuringAGatherFollowsTheFramesBeforeIt) {
  this->open();
  this->record_on_server();
  this->read_on_client();
  this->run([this]() -> asio::awaitable<void> {
    this->layer().gather();
    co_await this->write("a");
    co_await this->close_from_server();
    // Beast answers the close frame and tears the connection down; the
    // teardown writes what was collected first.
    while (!this->client_ended_) co_await asio::post(this->ioc_, asio::use_awaitable);
    ErrorCode late;
    std::string b = "b";
    co_await this->k_.client.async_write(asio::buffer(b), asio::redirect_error(asio::use_awaitable, late));
    EXPECT_TRUE(late) << "a write after the close must fail";
    co_await this->layer().async_flush(asio::use_awaitable);
  }());
  // (Over TLS the server's own second close frame, an artifact of the
  // frame written beneath its WebSocket, ends the client's read otherwise.)
  if constexpr (std::is_same_v<TypeParam, Plain>) {
    EXPECT_EQ(this->client_read_end_, websocket::error::closed);
  }
  ASSERT_TRUE(this->run_until([this] { return this->server_ended_; }));
  EXPECT_EQ(this->seen_, (std::vector<std::string>{"text:a", "close"}));
}

}  // namespace
}  // namespace vt::net
