#pragma once
// Opening a WebSocket to a ws/wss URL: name lookup, TCP, TLS and the upgrade,
// under one deadline for the four together. The one place that decides how
// the client reaches a WebSocket peer:
//   - TLS: the system trust store (plus extra PEM anchors, tests only), the
//     peer's certificate and its host name verified, SNI for host names (never
//     for address literals), TLS 1.2 at least;
//   - upgrade: Host (the port only when not the scheme's default), the path
//     and query of the URL as request target, no header beyond those the
//     handshake requires (no User-Agent), incoming messages capped at the
//     caller's limit.
//
// Thread rules: a WsConnect and the stream it yields live on one strand (or a
// single-threaded context): `run` is awaited there and `cancel` is called
// there. A stream is then used by one task at a time.
//
// Failure modes: values, never exceptions. A failure names the step it
// happened in and whether it failed, ran out of time or was cancelled; the
// socket of a failed attempt is closed before `run` returns. A name lookup
// already inside getaddrinfo cannot be interrupted: a deadline or cancel
// that lands then is reported when the lookup returns (within the system
// resolver's own time-outs).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/url.hpp"
#include "src/net/gather_stream.hpp"

namespace vt::net {

// An upgraded WebSocket, plain (ws) or over TLS (wss). The operations take
// Beast's completion tokens and behave as the stream's own. Below the
// WebSocket sits a gathering layer (gather_stream.hpp): frames written
// between `gather` and `async_flush` reach TLS or TCP as one write.
class WsStream {
 public:
  using Plain = boost::beast::websocket::stream<GatherStream<boost::beast::tcp_stream>>;
  using Tls = boost::beast::websocket::stream<GatherStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;

  explicit WsStream(std::unique_ptr<Plain> ws) : ws_(std::move(ws)) {}
  // `context` is the one `ws` was made with; kept for as long as the stream.
  WsStream(std::unique_ptr<Tls> ws, std::shared_ptr<boost::asio::ssl::context> context)
      : ws_(std::move(ws)), tls_context_(std::move(context)) {}

  // `f(ws)` with the stream of either kind; both calls must yield one type.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }

  template <class Token>
  auto async_read(boost::beast::flat_buffer& buffer, Token&& token) {
    return visit([&](auto& ws) { return ws.async_read(buffer, std::forward<Token>(token)); });
  }
  template <class Token>
  auto async_write(boost::asio::const_buffer data, Token&& token) {
    return visit([&](auto& ws) { return ws.async_write(data, std::forward<Token>(token)); });
  }
  template <class Token>
  auto async_ping(const boost::beast::websocket::ping_data& payload, Token&& token) {
    return visit([&](auto& ws) { return ws.async_ping(payload, std::forward<Token>(token)); });
  }

  // The same operations as awaitables, compiled once (ws_stream.cpp) rather
  // than in each caller, for both kinds of stream. Errors land in `ec`.
  boost::asio::awaitable<std::size_t> read(boost::beast::flat_buffer& buffer, boost::system::error_code& ec);
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer data, boost::system::error_code& ec);
  boost::asio::awaitable<void> ping(boost::beast::websocket::ping_data payload, boost::system::error_code& ec);
  boost::asio::awaitable<void> flush(boost::system::error_code& ec);

  // Writes from here on are collected (each completes at once) until
  // `async_flush`, which hands them down in one write and completes, with
  // void(error_code), when they are written. Control frames Beast writes in
  // between keep their place.
  void gather();
  template <class Token>
  auto async_flush(Token&& token) {
    return visit([&](auto& ws) { return ws.next_layer().async_flush(std::forward<Token>(token)); });
  }

  // Outgoing messages as text (true) or binary frames.
  void text(bool as_text);
  // Whether the last message read was text.
  bool got_text();
  // Bytes the socket holds that no read has taken yet (0 when unknown).
  std::size_t arrived_bytes();
  // Called for each incoming ping, pong and close frame.
  void control_callback(std::function<void(boost::beast::websocket::frame_type, boost::beast::string_view)> cb);
  // Closes the socket without a close frame: whatever is under way on it ends.
  void close();

 private:
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
};

// A TLS client context for wss: the system trust store plus `extra_ca_pem`
// (tests only), the peer verified, TLS 1.2 at least. Without a usable store
// nothing verifies, which fails closed. One context serves many attempts.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(std::string_view extra_ca_pem = {});

// Names the peer on a client TLS stream before its handshake: SNI for host
// names (never for address literals) and the certificate verified against
// `host`. False when SNI could not be set. Every TLS client goes through it.
[[nodiscard]] bool name_tls_peer(boost::beast::ssl_stream<boost::beast::tcp_stream>& tls, const std::string& host);

struct WsConnectOptions {
  Duration deadline;              // lookup, TCP, TLS and upgrade together
  std::size_t max_message_bytes;  // a larger incoming message ends the stream
  // The trust for wss; none: make_tls_client_context() for this attempt.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

enum class WsConnectStep { Address, Resolve, Connect, Tls, Upgrade };
enum class WsConnectFault { Failed, TimedOut, Cancelled };

struct WsConnectError {
  WsConnectStep step = WsConnectStep::Address;
  WsConnectFault fault = WsConnectFault::Failed;
  // Failed: the transport's explanation ("Connection refused", "certificate
  // verify failed", "... (HTTP 401)"); empty for the other faults.
  std::string text;
};

// The step as a short name for diagnostics ("resolve", "tls", ...).
std::string_view step_name(WsConnectStep step);

// One connect attempt. `run` once; `cancel` ends it from outside.
class WsConnect {
 public:
  WsConnect(boost::asio::any_io_executor strand, WsConnectOptions options);
  ~WsConnect();
  WsConnect(const WsConnect&) = delete;
  WsConnect& operator=(const WsConnect&) = delete;

  // Connects to `url` (scheme ws or wss, a host). Resumes on the strand.
  [[nodiscard]] boost::asio::awaitable<std::expected<WsStream, WsConnectError>> run(const Url& url);

  // Ends the attempt under way with the fault Cancelled (a `run` not yet
  // started fails so at once). Idempotent; on the strand.
  void cancel();

 private:
  boost::asio::awaitable<std::optional<WsConnectError>> steps(const Url& url);
  boost::asio::awaitable<void> expire();
  template <class Ws>
  boost::asio::awaitable<std::optional<WsConnectError>> connect_tls_upgrade(
      Ws& ws, const Url& url, const boost::asio::ip::tcp::resolver::results_type& endpoints);
  WsConnectError failed(std::string text) const { return {step_, WsConnectFault::Failed, std::move(text)}; }
  void abort_io();
  bool interrupted() const { return cancelled_ || timed_out_; }

  boost::asio::any_io_executor ex_;
  WsConnectOptions options_;
  boost::asio::ip::tcp::resolver resolver_;
  std::optional<WsStream> stream_;
  WsConnectStep step_ = WsConnectStep::Address;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

}  // namespace vt::net
