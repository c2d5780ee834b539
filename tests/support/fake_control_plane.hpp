#pragma once
// FakeControlPlane: a stand-in control plane for tests and benchmarks.
//
// It listens on 127.0.0.1 on a port of the system's choosing (loopback
// only), optionally with TLS, and runs on an io_context thread of its own.
// One port serves everything:
//
//   HTTP       on_http(path, reply) scripts the status, headers, body and
//              delay for a path (the target before "?"); a list of replies
//              is used in turn, the last one repeating. Unscripted paths
//              answer 404. Every request is recorded (http_requests()).
//   WebSocket  every upgrade request is recorded (upgrades()) and put to
//              on_upgrade(decide): accept, accept silently (the fake then
//              never reads, so it answers no ping either, and never writes
//              unless told to), or refuse with an HTTP status such as 401.
//              Without a decider every upgrade is accepted.
//   silent     set_silent(true): accepted sockets get no answer at all (no
//              ServerHello, no upgrade response; what arrives is read and
//              dropped) until the client closes them. Counted apart from
//              connections (silent_accepts(), silent_closed()).
//   /pair      on_pair(script) accepts upgrades of "/pair?code=..." whose
//              code matches (others get 404), sends the scripted "paired"
//              message after its delay and records what the client answers.
//
// Accepted connections are numbered from 0 in accept order. For each one
// the fake records every frame the client sends (text, binary, ping, pong,
// close; frames()), answers pings with pongs (unless silent), and lets the
// test push text or binary frames, pings, a close frame, or drop the TCP
// connection without a close frame. request() sends {"id","method","params"}
// and wait_reply() finds the client's reply by its id.
//
// drive() is the benchmark driver: it keeps a number of requests (`ping`
// unless told) in flight on one connection from the fake's own thread and
// reports each round trip, so the driver costs the same for every peer it
// measures. hold_reading() makes a peer that stops reading and goes on
// sending.
//
// Bounds: every wait takes a time limit (kWait unless given); the whole fake
// stops itself after Options::lifetime. Thread rules: every member may be
// called from any thread; the destructor stops the thread and closes every
// connection.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_tls.hpp"

namespace vt::test {

using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The default bound of every wait of the test support.
inline constexpr Ms kWait{5000};

// Polls `done` every millisecond until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred done, Ms limit = kWait) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(Ms(1));
  }
  return true;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (case-insensitive).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpReply {
  HttpReply(int status_ = 200, std::string body_ = {}, Headers headers_ = {}, Ms delay_ = Ms(0))
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), delay(delay_) {}
  int status;
  std::string body;
  Headers headers;
  Ms delay;
  // Sends the headers (with the whole body's length) and only this many
  // bytes of the body, then holds the connection until the client ends it.
  std::optional<std::size_t> stall_after;
  // Sends the body with no length and ends it by closing the connection.
  bool unsized = false;
  // When set, the reply leaves as soon as this holds (checked every few
  // milliseconds), and `delay` is only the longest it waits for it.
  std::function<bool()> release_when;
};

struct HttpRecord {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // before "?"
  Headers headers;     // in the order sent
  std::string body;
};

struct UpgradeRequest {
  std::string target;
  std::string path;
  std::map<std::string, std::string> query;  // decoded no further than split at "&" and "="
  Headers headers;
};

struct UpgradeDecision {
  enum class Kind { Accept, AcceptSilent, Refuse };
  Kind kind = Kind::Accept;
  int status = 0;
  std::string body;

  static UpgradeDecision accept() { return {}; }
  static UpgradeDecision accept_silent() { return {Kind::AcceptSilent, 0, {}}; }
  static UpgradeDecision refuse(int status, std::string body = {}) { return {Kind::Refuse, status, std::move(body)}; }
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };

struct Frame {
  std::size_t conn = 0;
  FrameKind kind = FrameKind::Text;
  std::string data;  // payload; for Close the reason text
  Clock::time_point at;
};

struct PairScript {
  std::string code;  // the six-symbol code the client must present
  std::string token;
  std::string refresh_token;
  std::string user_uuid;
  Ms delay{0};  // before the "paired" message
};

struct ConnectionInfo {
  std::string target;  // the upgrade target, with its query
  bool open = true;
  Clock::time_point opened;
  Clock::time_point closed;  // when the fake saw it end
};

struct DriveStats {
  std::vector<std::chrono::nanoseconds> round_trips;  // one per completed request
  std::chrono::nanoseconds elapsed{0};                // first send to last reply
  bool complete = false;                              // all requests answered in time
  std::size_t errors = 0;                             // replies that carried "error"
};

class FakeControlPlane {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;
    std::chrono::seconds lifetime{120};
  };

  FakeControlPlane();
  explicit FakeControlPlane(Options options);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" (wss with TLS); `host` replaces 127.0.0.1.
  std::string ws_url(std::string_view path = "/ws", std::string_view host = "127.0.0.1") const;
  // "http://127.0.0.1:{port}" (https with TLS).
  std::string http_base(std::string_view host = "127.0.0.1") const;

  // HTTP endpoints.
  void on_http(std::string path, HttpReply reply);
  void on_http(std::string path, std::vector<HttpReply> replies);
  std::vector<HttpRecord> http_requests() const;
  bool wait_http_requests(std::size_t n, Ms limit = kWait) const;
  // Replies the client stopped taking before their end (it closed the
  // connection during the body or at a stall).
  bool wait_http_replies_cut(std::size_t n, Ms limit = kWait) const;

  // WebSocket upgrades.
  void on_upgrade(std::function<UpgradeDecision(const UpgradeRequest&)> decide);
  std::vector<UpgradeRequest> upgrades() const;
  bool wait_upgrades(std::size_t n, Ms limit = kWait) const;
  // Server names of TLS handshakes, in order (empty when none was sent).
  std::vector<std::string> tls_server_names() const;

  // A peer that accepts TCP and then says nothing.
  void set_silent(bool silent);
  std::size_t silent_accepts() const;
  bool wait_silent_accepts(std::size_t n, Ms limit = kWait) const;
  // How many of the silent sockets the client has closed.
  bool wait_silent_closed(std::size_t n, Ms limit = kWait) const;

  // Accepted connections.
  std::size_t connections() const;
  bool wait_connections(std::size_t n, Ms limit = kWait) const;
  ConnectionInfo connection(std::size_t conn) const;
  bool wait_closed(std::size_t conn, Ms limit = kWait) const;

  // Frames from the client, in arrival order.
  std::vector<Frame> frames() const;
  std::vector<Frame> frames(std::size_t conn) const;
  bool wait_frames(std::size_t conn, std::size_t n, Ms limit = kWait) const;
  std::optional<Frame> wait_frame(std::function<bool(const Frame&)> match, Ms limit = kWait) const;

  // Pushes on a connection (no effect once it has ended).
  void send_text(std::size_t conn, std::string text);
  void send_binary(std::size_t conn, std::string bytes);
  void send_ping(std::size_t conn, std::string payload = {});
  void send_close(std::size_t conn, std::uint16_t code = 1000);
  void drop(std::size_t conn);
  // Stops reading from the client (what it sends stays in the sockets'
  // buffers, so its writes stall) or reads again. A read under way when
  // the hold begins still takes its one message. Pushes go on meanwhile.
  void hold_reading(std::size_t conn, bool hold);
  // Fixes SO_RCVBUF of the connections accepted from now on (the kernel
  // then never grows it), so a test knows how much a peer that stops
  // reading takes in. False when the system refused it.
  [[nodiscard]] bool fix_receive_buffer(int bytes);

  // {"id": id, "method": method, "params": params (left out when none)}.
  void request(std::size_t conn, const Json& id, std::string_view method, std::optional<Json> params = std::nullopt);
  // The client's reply (an object carrying "result" or "error") to `id`.
  std::optional<Json> wait_reply(std::size_t conn, const Json& id, Ms limit = kWait) const;
  std::optional<std::string> wait_reply_text(std::size_t conn, const Json& id, Ms limit = kWait) const;
  // Whether a reply to `id` arrived on `conn` so far.
  bool has_reply(std::size_t conn, const Json& id) const;

  // Device pairing on "/pair".
  void on_pair(PairScript script);

  // Sends `count` ping requests on `conn`, `in_flight` at a time, and
  // times each round trip. Frames of a drive are not recorded.
  DriveStats drive(std::size_t conn, std::size_t count, std::size_t in_flight, Ms limit);
  // The same with requests of `method` and `params` (JSON text; none when
  // empty). A reply is parsed whole, then dropped.
  DriveStats drive(std::size_t conn, std::size_t count, std::size_t in_flight, Ms limit, std::string_view method,
                   std::string_view params = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::test
