#pragma once
// The development control plane's one port on 127.0.0.1: the client's
// HTTP endpoints (health, login, refresh), its WebSocket session on /ws,
// the demo page, and the page's own API under /dev/ (the live session view
// and the relay of a call to the client), which takes the page's bearer
// token.
//
// Every request must name this port on 127.0.0.1 or localhost as its only
// Host (no other name can reach it through a rebound DNS entry), and a
// request that carries an Origin must come from this origin; both are
// judged, and /dev/'s token, before any of the body is read. /dev/ takes the
// tokens of the client's login only (Relay: the login its session was
// opened with), which is the one the client opens the page with.
//
// Thread rules: one thread; the io_context runs it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "relay.hpp"
#include "runtime/error.hpp"
#include "tokens.hpp"

namespace vt::devcp {

// A body of the page's larger than this is refused: file contents travel
// base64 inside.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;
// Any other body (a login, a refresh) is a few short texts.
inline constexpr std::uint64_t kMaxSmallBodyBytes = std::uint64_t{64} << 10;
// A relayed call waits this long at most: a grant question waits two
// minutes for the user, a program run up to ten.
inline constexpr std::chrono::seconds kCallLimit{13 * 60};

struct ServerContext;

class Server {
 public:
  Server(boost::asio::io_context& ioc, TokenBook& tokens, Relay& relay);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: one the system picks) and starts accepting.
  // The bound port, or why it could not be bound.
  [[nodiscard]] Result<std::uint16_t> start(std::uint16_t port);

 private:
  boost::asio::io_context& ioc_;
  TokenBook& tokens_;
  Relay& relay_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<ServerContext> context_;  // what every connection works with
};

}  // namespace vt::devcp
