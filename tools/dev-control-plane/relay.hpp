#pragma once
// The relay between the demo page and the connected client: the page's
// call becomes a request frame {"id","method","params"} on the client's
// WebSocket session, and the client's reply frame (the object with that id)
// comes back unchanged. One session at a time, the client's: the login it
// was opened with is the client's login, and only that login's tokens drive
// it through the page. A newer session of the same login (the client coming
// back) replaces the older, whose calls in flight end with an error; one of
// another login is refused while the client's is connected.
//
// It also keeps what the page shows of the session: the client that
// registered, since when, and the last few things that happened.
//
// Thread rules: one thread (the server's loop); call() is a coroutine on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "tokens.hpp"
#include "wire.hpp"

namespace vt::devcp {

// Events kept for the page's live view.
inline constexpr std::size_t kKeptEvents = 40;

class Relay {
 public:
  // What the relay needs of a session: queue a text frame, end the session.
  struct Peer {
    std::function<void(std::string)> send;
    std::function<void()> close;
  };

  explicit Relay(boost::asio::any_io_executor ex);

  // The login the client starts with (the profile's), before any session.
  void expect_client(LoginId login);
  // Whether a session of `login` would be attached now.
  [[nodiscard]] bool admits(LoginId login) const;
  // Whether a token of `login` may drive the client's session.
  [[nodiscard]] bool is_client(LoginId login) const { return login != 0 && login == client_login_; }
  // A new session of `login`; the previous one of that login is closed.
  // Its number, or none when another login's session is connected.
  std::optional<std::uint64_t> attach(Peer peer, LoginId login);
  // The session ended; its calls in flight fail.
  void detach(std::uint64_t session);
  // A text frame from the session: a reply, the register frame, or noise.
  void on_frame(std::uint64_t session, std::string_view text);

  // Sends `method` with `params` and waits up to `limit` for the reply
  // frame. Errors: no client connected, the session ended, no reply in time.
  [[nodiscard]] boost::asio::awaitable<Result<Json>> call(std::string method, Json params, std::chrono::seconds limit);

  // {"connected", "session", "client", "version", "since", "calls", "events"}.
  [[nodiscard]] Json state() const;

 private:
  struct Pending {
    explicit Pending(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::uint64_t session = 0;
    std::optional<Json> reply;
    std::string ended;  // why it ended without a reply
  };

  void note(std::string text);
  void end_calls(std::uint64_t session, const std::string& why);

  boost::asio::any_io_executor ex_;
  std::uint64_t session_ = 0;  // 0: none connected
  LoginId client_login_ = 0;   // of the session, or of the last one
  std::uint64_t sessions_seen_ = 0;
  Peer peer_;
  std::string client_;
  std::string version_;
  std::chrono::system_clock::time_point since_{};
  std::uint64_t next_id_ = 1;
  std::uint64_t calls_ = 0;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::deque<Json> events_;
};

}  // namespace vt::devcp
