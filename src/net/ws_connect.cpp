#include "src/net/ws_connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <type_traits>

#include "src/net/http_wire.hpp"

namespace vt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// What the upgrade's answer may take: a head within the HTTP client's head
// bound, and as much again for the body of a refusal, which only its
// status is read for. Beast's handshake would hold a chunk-size line, an
// extension or trailers that never end whole.
constexpr std::size_t kMaxUpgradeAnswerBytes = 2 * wire::kMaxHeadBytes;

std::string host_header(const Url& u) {
  std::string h = u.host_for_url();
  if (u.port && u.port != (u.scheme == "wss" ? 443 : 80)) h += fmt::format(":{}", *u.port);
  return h;
}

std::string request_target(const Url& u) {
  std::string t = u.path.empty() ? "/" : u.path;
  if (u.query) t += "?" + *u.query;
  return t;
}

}  // namespace

std::shared_ptr<asio::ssl::context> make_tls_client_context(std::string_view extra_ca_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ErrorCode ec;
  ctx->set_default_verify_paths(ec);  // without a store nothing verifies, which fails closed
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!extra_ca_pem.empty()) ctx->add_certificate_authority(asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()), ec);
  return ctx;
}

bool name_tls_peer(beast::ssl_stream<beast::tcp_stream>& tls, const std::string& host) {
  ErrorCode not_ip;
  (void)asio::ip::make_address(host, not_ip);
  // SNI carries host names only, never address literals.
  // (SSL_set_tlsext_host_name without its C cast.)
  if (not_ip && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         static_cast<void*>(const_cast<char*>(host.c_str()))) != 1) {
    return false;
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  return true;
}

std::string_view step_name(WsConnectStep step) {
  switch (step) {
    case WsConnectStep::Address:
      return "address";
    case WsConnectStep::Resolve:
      return "resolve";
    case WsConnectStep::Connect:
      return "connect";
    case WsConnectStep::Tls:
      return "tls";
    case WsConnectStep::Upgrade:
      return "upgrade";
  }
  return "?";
}

WsConnect::WsConnect(asio::any_io_executor strand, WsConnectOptions options)
    : ex_(std::move(strand)), options_(std::move(options)), resolver_(ex_) {}

WsConnect::~WsConnect() = default;

void WsConnect::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  abort_io();
}

// Closing the socket ends whatever step is under way on it.
void WsConnect::abort_io() {
  resolver_.cancel();
  if (stream_) stream_->close();
}

asio::awaitable<std::expected<WsStream, WsConnectError>> WsConnect::run(const Url& url) {
  if (cancelled_) co_return std::unexpected(WsConnectError{step_, WsConnectFault::Cancelled, {}});
  bool secure = url.scheme == "wss";
  if (!secure && url.scheme != "ws") co_return std::unexpected(failed("URL scheme not supported"));
  if (url.host.empty()) co_return std::unexpected(failed("URL has no host"));
  if (secure) {
    if (!options_.tls) options_.tls = make_tls_client_context();
    stream_.emplace(std::make_unique<WsStream::Tls>(ex_, *options_.tls), options_.tls);
  } else {
    stream_.emplace(std::make_unique<WsStream::Plain>(ex_));
  }

  auto outcome = co_await (steps(url) || expire());
  std::optional<WsConnectError> failure;
  if (cancelled_) {
    failure = WsConnectError{step_, WsConnectFault::Cancelled, {}};
  } else if (timed_out_) {
    failure = WsConnectError{step_, WsConnectFault::TimedOut, {}};
  } else if (outcome.index() == 0) {
    failure = std::get<0>(std::move(outcome));
  }
  if (failure) {
    abort_io();
    stream_.reset();
    co_return std::unexpected(std::move(*failure));
  }
  WsStream connected = std::move(*stream_);
  stream_.reset();
  co_return connected;
}

asio::awaitable<void> WsConnect::expire() {
  asio::steady_timer timer(ex_, options_.deadline);
  ErrorCode ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || interrupted()) co_return;  // the steps ended first
  timed_out_ = true;
  abort_io();
}

// Interrupted steps yield nothing: `run` tells a time-out from a cancel.
asio::awaitable<std::optional<WsConnectError>> WsConnect::steps(const Url& url) {
  // Results are judged by the flags, not by an exception at the next await.
  co_await asio::this_coro::throw_if_cancelled(false);
  ErrorCode ec;
  step_ = WsConnectStep::Resolve;
  auto endpoints = co_await resolver_.async_resolve(url.host, std::to_string(url.effective_port().value_or(0)),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (interrupted()) co_return std::nullopt;
  if (ec) co_return failed(ec.message());
  step_ = WsConnectStep::Connect;
  co_return co_await stream_->visit([&](auto& ws) { return connect_tls_upgrade(ws, url, endpoints); });
}

template <class Ws>
asio::awaitable<std::optional<WsConnectError>> WsConnect::connect_tls_upgrade(
    Ws& ws, const Url& url, const tcp::resolver::results_type& endpoints) {
  ErrorCode ec;
  auto& socket = beast::get_lowest_layer(ws);
  co_await socket.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (interrupted()) co_return std::nullopt;
  if (ec) co_return failed(ec.message());
  // Replies are small and answer a waiting peer: never hold them back.
  ErrorCode ignored;
  socket.socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Ws, WsStream::Tls>) {
    step_ = WsConnectStep::Tls;
    auto& tls = ws.next_layer().next_layer();
    if (!name_tls_peer(tls, url.host)) co_return failed("无法设置 SNI");
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (interrupted()) co_return std::nullopt;
    if (ec) co_return failed(ec.message());
  }

  step_ = WsConnectStep::Upgrade;
  ws.read_message_max(options_.max_message_bytes);
  ws.auto_fragment(false);
  // Only the headers the handshake requires: whatever the URL carries
  // travels in its query alone.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type response;
  ws.next_layer().limit_reads(kMaxUpgradeAnswerBytes);
  co_await ws.async_handshake(response, host_header(url), request_target(url),
                              asio::redirect_error(asio::use_awaitable, ec));
  ws.next_layer().limit_reads(std::nullopt);
  if (interrupted()) co_return std::nullopt;
  if (ec && ws.next_layer().read_allowance_spent()) {
    co_return failed(fmt::format("升级应答超过上限 ({} 字节)", kMaxUpgradeAnswerBytes));
  }
  if (ec) {
    std::string text = ec.message();
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      text += fmt::format(" (HTTP {})", response.result_int());
    }
    co_return failed(std::move(text));
  }
  co_return std::nullopt;
}

}  // namespace vt::net
