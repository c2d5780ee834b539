// WsStream's operations, both kinds of stream instantiated here once.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "src/net/ws_connect.hpp"

namespace vt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;

void WsStream::text(bool as_text) {
  visit([&](auto& ws) { ws.text(as_text); });
}

bool WsStream::got_text() {
  return visit([](auto& ws) { return ws.got_text(); });
}

std::size_t WsStream::arrived_bytes() {
  ErrorCode ec;
  std::size_t n = visit([&](auto& ws) { return beast::get_lowest_layer(ws).socket().available(ec); });
  return ec ? 0 : n;
}

void WsStream::gather() {
  visit([](auto& ws) { ws.next_layer().gather(); });
}

void WsStream::control_callback(std::function<void(websocket::frame_type, beast::string_view)> cb) {
  visit([&](auto& ws) { ws.control_callback(std::move(cb)); });
}

void WsStream::close() {
  visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
}

asio::awaitable<std::size_t> WsStream::read(beast::flat_buffer& buffer, ErrorCode& ec) {
  co_return co_await async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::size_t> WsStream::write(asio::const_buffer data, ErrorCode& ec) {
  co_return co_await async_write(data, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> WsStream::ping(websocket::ping_data payload, ErrorCode& ec) {
  co_await async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> WsStream::flush(ErrorCode& ec) {
  co_await async_flush(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vt::net
