#pragma once
// The one authenticated WebSocket session to the control plane.
//
// `run_ws_client` waits until the configuration holds a WebSocket URL and a
// token, then keeps a connection up for the rest of the run: the register
// frame first, a ping every 20 s, a watchdog that drops a connection silent
// for more than 90 s, 30 s for an attempt to connect, a token refresh after
// every failed attempt and every ended connection, and a back-off of 2, 4,
// 8, 16, 32, 60, 60, ... s between failed attempts. A successful refresh
// earns one reconnect at once per streak of failures; when that one fails
// too, the session neither refreshes again nor restarts the ladder before
// its next wait. Requests arriving on a connection run as tasks of
// their own; their replies leave on that connection in completion order and
// are dropped once it has ended. Replies queued while a write is under way
// leave together, in one write below the WebSocket (ws and wss alike).
// While the connection owes its peer its SessionLimits::owed_replies, or the
// account (flow_control.hpp) is at its figure for queued frames or held
// requests, nothing more is read from it, and the peer's silence is not
// counted; the ping of a tick is not queued while an earlier one still
// waits, and a pong (the stream's own) holds the reader until it is
// written. A method that builds a large reply (file.read) first reserves
// room for it through its request's reply_room, in turn, from the account.
//
// Thread rules: each client owns a network thread of its own
// (session_thread.hpp), made with the client and joined when it is
// destroyed. Connecting, reading, writing, timers, refresh and the request
// tasks all run there, so the socket never passes between threads; a method
// that hops to the runtime's blocking pool or the main thread resumes there.
// The thread counts as a runtime worker (never park it). Only
// `end_session_for_config_change` and `stop` are called from elsewhere, and
// they only post to it. Request tasks reach the connection only through a
// weak reference to its reply queue.
//
// Stop: `run` returns once the session is over and every request task has
// ended; tasks still running at `stop` are cancelled at their next wait, a
// hop to the blocking pool or the main thread under way finishes first.
// Destroy the client off its thread and not on a thread such a hop waits for.
//
// Failure modes: nothing is reported to a caller; every failure is a log
// record under the target quillon_client_lib::ws_client and leads to a
// refresh, a back-off or a wait for a usable configuration.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "src/link/flow_control.hpp"
#include "src/link/protocol/request_task.hpp"
#include "src/link/refresh.hpp"

namespace vt::link {

// The back-off ladder: the base doubles up to this many units, the wait
// (twice the base) stops at kBackoffWaitCap units.
inline constexpr unsigned kBackoffBaseCap = 30;
inline constexpr unsigned kBackoffWaitCap = 60;

// Every timing of the session, injectable so tests run in milliseconds.
struct SessionTimings {
  Duration config_poll = std::chrono::seconds(3);     // re-check of an incomplete configuration
  Duration ping_period = std::chrono::seconds(20);    // client pings
  Duration silence_limit = std::chrono::seconds(90);  // watchdog: no incoming item for longer ends it
  Duration backoff_unit = std::chrono::seconds(1);    // one step of the back-off ladder (logged as 1 s)
  // Name lookup, TCP, TLS and upgrade together: a peer that accepts and
  // then says nothing makes a failed attempt, not a stuck session.
  Duration connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds refresh_timeout{15000};  // the whole refresh exchange
};

struct SessionSettings {
  std::string ws_url;
  std::string token;
  std::string refresh_token;
};

// What the session needs of the client configuration.
class SessionConfig {
 public:
  virtual ~SessionConfig() = default;
  // A copy of ws_url, token and refresh_token.
  virtual boost::asio::awaitable<SessionSettings> read() = 0;
  // Replaces the stored tokens with `fresh` and saves, only when the stored
  // ones still equal `expected` (so a logout is never undone). True when
  // stored.
  virtual boost::asio::awaitable<bool> store_refreshed(const TokenPair& expected, const TokenPair& fresh) = 0;
};

// The SessionConfig over client_config() and config.json.
std::shared_ptr<SessionConfig> client_session_config();

using Refresher =
    std::function<boost::asio::awaitable<Result<TokenPair>>(std::string ws_url, std::string refresh_token)>;

struct WsClientDeps {
  std::shared_ptr<SessionConfig> config;
  std::shared_ptr<AsyncCell<bool>> connected;
  protocol::Dispatcher dispatch;  // the request dispatcher; default: every method unknown
  Refresher refresh;              // default: refresh_tokens with timings.refresh_timeout
  Clock* clock = &SystemClock::instance();
  SessionTimings timings;
  SessionLimits limits;
  // What peers make the client hold, across links; default: the process's.
  std::shared_ptr<PeerAccount> account;
  Runtime* runtime = &Runtime::global();  // its blocking pool and HTTP client (refresh)
  // PEM trust anchors beyond the system store (tests only).
  std::string extra_ca_pem;
};

class WsClient {
 public:
  static std::shared_ptr<WsClient> create(WsClientDeps deps);
  explicit WsClient(WsClientDeps deps);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The whole session; returns only after `stop`, once the request tasks
  // have ended too. Once per client.
  boost::asio::awaitable<void> run();

  // Drops the live connection (or the attempt, refresh wait or back-off under
  // way), sets `connected` false and goes back to waiting for a complete
  // configuration, then connects with the current one. Any thread.
  void end_session_for_config_change();

  // Ends `run` (tests and shutdown). Any thread.
  void stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// The connection URL: ws_url, then "?token=" (or "&token=" when ws_url
// already has a query), then the token, unescaped.
std::string connection_url(const std::string& ws_url, const std::string& token);

// Why a ws_url must not be connected to (strict parser, ws or wss, a host,
// no user information, no fragment); empty when it may.
std::string ws_url_refusal(const std::string& ws_url);

// The process-wide session, started once by setup:
//   Runtime::global().spawn(run_ws_client(state.connected, dispatcher));
boost::asio::awaitable<void> run_ws_client(std::shared_ptr<AsyncCell<bool>> connected, protocol::Dispatcher dispatch);
// Same with a client of the caller's making; it becomes the process-wide one.
boost::asio::awaitable<void> run_ws_client(std::shared_ptr<WsClient> client);

// Ends the process-wide session after a change of ws_url or the tokens
// (logout, login, pairing, save_config); call it after the change is saved.
// Does nothing while no session runs.
void end_session_for_config_change();

}  // namespace vt::link
