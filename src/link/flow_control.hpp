#pragma once
// The session's flow control: what peers make the client hold, and when the
// reader of a connection waits for it.
//
// One account per client process (PeerAccount::process(); tests build their
// own) counts what every connection's peer makes the client hold, across
// links: frames being read (charged by their bytes and the most their values
// could cost, before they are parsed), requests that wait (charged at what
// reading them made the client hold, until their work ends, whichever link
// they came on), room for large replies being built, and reply frames queued
// for a socket. Past a figure a connection's reader waits; nothing past it
// is refused, nothing grows. When what the account holds falls back to
// nothing after a large case, what was freed is given back to the system.
//
// Per connection, an Outbox holds its queued frames and what it owes its
// peer; an Owed is one request read and not yet answered on the wire.
//
// Thread rules: an Outbox and its Owed on their session's thread only; the
// account from any thread (a mutex inside); a waiter resumes on its own
// executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/json.hpp"

namespace vt::link {

// One frame: a file.write carries its whole content as base64 in one text
// frame; larger frames end the connection.
inline constexpr std::size_t kMaxIncomingMessageBytes = std::size_t{64} << 20;
// Requests one connection has read and not answered on the wire: what a busy
// control plane keeps in flight.
inline constexpr std::size_t kMaxOwedReplies = 64;
// Reply frames waiting for the sockets: a few socket buffers' worth, far more
// than a reading peer leaves queued.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
// Frames being read and requests waiting, on every link: one request of the
// largest frame still goes through alone, and the peak a dense peer causes
// stays near two such frames.
inline constexpr std::size_t kMaxHeldRequestBytes = std::size_t{64} << 20;
// Room for large replies being built (a file's content, a listing), held
// until the reply is written: reads together past it wait their turn.
inline constexpr std::size_t kMaxReservedReplyBytes = std::size_t{128} << 20;
// A fall to nothing held after at least this much gives the freed memory
// back: below it the allocator's own keeping is cheaper than a trim.
inline constexpr std::size_t kGiveBackAfterBytes = std::size_t{16} << 20;

// Every figure of the session's flow control. The values of one request are
// bounded by json::kMaxValues, each costing about json::kValueBytes once read.
// The account keeps to the figures it was built with; a session to its own
// for one frame and for what one connection owes.
struct SessionLimits {
  std::size_t message_bytes = kMaxIncomingMessageBytes;
  std::size_t owed_replies = kMaxOwedReplies;  // per connection
  std::size_t queued_bytes = kMaxQueuedBytes;  // the rest for every link together
  std::size_t held_request_bytes = kMaxHeldRequestBytes;
  std::size_t reserved_reply_bytes = kMaxReservedReplyBytes;
  std::size_t give_back_after = kGiveBackAfterBytes;
};

// What a frame of `bytes` may hold while it is read: its copy and, at most,
// a value for every two bytes (`1,`) up to the readers' bound.
std::size_t reading_cost(std::size_t bytes);

class PeerAccount : public std::enable_shared_from_this<PeerAccount> {
 public:
  explicit PeerAccount(SessionLimits limits = {});
  ~PeerAccount();
  PeerAccount(const PeerAccount&) = delete;
  PeerAccount& operator=(const PeerAccount&) = delete;

  // The client's own, with the default figures.
  static const std::shared_ptr<PeerAccount>& process();

  const SessionLimits& limits() const { return limits_; }

  enum class Kind { Requests, Queued, Replies };

  // Bytes of one kind held until it goes (or is set to 0). Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(std::shared_ptr<PeerAccount> account, Kind kind, std::size_t bytes);
    ~Charge();
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<PeerAccount> account_;
    Kind kind_ = Kind::Requests;
    std::size_t bytes_ = 0;
  };

  Charge charge(Kind kind, std::size_t bytes);

  // At a figure: readers wait.
  bool reading_full() const;
  std::size_t held(Kind kind) const;

  // Called (from the thread that let bytes go) whenever reading may go on
  // again; the watcher posts to its own thread. Kept while the returned
  // handle lives.
  using Watch = std::shared_ptr<void>;
  Watch watch(std::function<void()> on_room);

  // Reply room for one request: its calls add up, and all of it goes when
  // the holder does.
  class Room {
   public:
    // `owner`: the connection it was asked on (drop_waiters).
    Room(std::shared_ptr<PeerAccount> account, const void* owner) : account_(std::move(account)), owner_(owner) {}
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    std::size_t reserved() const;

   private:
    friend class PeerAccount;
    std::shared_ptr<PeerAccount> account_;
    const void* owner_;
    std::size_t reserved_ = 0;  // under the account's mutex
    bool waiting_ = false;
  };

  // Waits until `bytes` more fit beside the room held, in order of asking,
  // then holds them for `room`. One larger than the whole figure is taken
  // once nothing else is held; when every holder is itself waiting for more,
  // the one holding most goes through, so asking again never deadlocks.
  boost::asio::awaitable<void> reserve(const std::shared_ptr<Room>& room, std::size_t bytes);
  // Ends the waits of the rooms asked on `owner` without room: nothing is
  // kept for a connection that has gone, and its replies are dropped.
  void drop_waiters(const void* owner);

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

 private:
  struct RoomWaiter {
    std::shared_ptr<Room> room;
    std::size_t bytes = 0;
    std::unique_ptr<Waiter> resume;
  };
  struct Watcher {
    std::function<void()> on_room;
  };

  void add(Kind kind, std::size_t bytes);
  void sub(Kind kind, std::size_t bytes);
  void room_gone(Room& room);
  // Under mu_: the waiters let through now.
  void grant_locked(std::vector<std::unique_ptr<Waiter>>& resumed);
  void take_locked(Room& room, std::size_t bytes);
  bool fits_locked(std::size_t bytes) const;
  bool reading_full_locked() const;
  std::size_t total_locked() const { return requests_ + queued_ + reserved_; }
  // Under mu_, after bytes went: the watchers to tell, and whether to give back.
  bool fell_locked(bool was_full, std::vector<std::function<void()>>& notify);
  // Outside mu_.
  static void finish(std::vector<std::unique_ptr<Waiter>>& resumed, std::vector<std::function<void()>>& notify,
                     bool give_back);

  const SessionLimits limits_;
  mutable std::mutex mu_;
  std::size_t requests_ = 0;
  std::size_t queued_ = 0;
  std::size_t reserved_ = 0;
  std::size_t holders_ = 0;          // rooms holding some
  std::size_t waiting_holders_ = 0;  // of them, waiting for more
  std::size_t peak_since_trim_ = 0;
  std::deque<RoomWaiter> room_waiters_;
  std::list<std::weak_ptr<Watcher>> watchers_;
};

class Outbox;

// One request read and not yet answered on the wire: its task holds it, then
// its reply frame until written. What it holds stays charged to the account
// after its connection has gone, until its work ends.
class Owed {
 public:
  Owed(std::weak_ptr<Outbox> box, PeerAccount::Charge held, std::shared_ptr<PeerAccount::Room> room);
  ~Owed();
  Owed(const Owed&) = delete;
  Owed& operator=(const Owed&) = delete;

  // The request now holds `bytes` (0 once its reply is made).
  void hold(std::size_t bytes) { held_.set(bytes); }
  std::size_t held() const { return held_.bytes(); }
  const std::shared_ptr<PeerAccount::Room>& room() const { return room_; }

 private:
  std::weak_ptr<Outbox> box_;
  PeerAccount::Charge held_;
  std::shared_ptr<PeerAccount::Room> room_;
};

struct OutFrame {
  enum class Kind { Text, Ping } kind = Kind::Text;
  std::string data;
  std::shared_ptr<Owed> owed;  // none for pings
  PeerAccount::Charge queued;  // its bytes, until written
};

// The reply queue of one connection, filled and drained on its session's
// thread, and what the connection owes its peer. Closed for good when the
// connection ends.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // `ex`: the session's thread, where the account's news is brought;
  // `owed_limit`: SessionLimits::owed_replies.
  static std::shared_ptr<Outbox> create(std::shared_ptr<PeerAccount> account, std::size_t owed_limit,
                                        boost::asio::io_context::executor_type ex);
  Outbox(std::shared_ptr<PeerAccount> account, std::size_t owed_limit);

  // Counts one request as owed, holding `held` bytes, until the returned
  // hold is let go.
  std::shared_ptr<Owed> owe(std::size_t held);
  void push(OutFrame f);
  // A ping unless one is queued already: pings never pile up behind a
  // stalled write.
  void push_ping();
  // `f`, taken by the writer, is on the wire: its bytes and its request are
  // no longer owed.
  void written(OutFrame& f);
  void close();
  bool closed() const { return closed_; }
  // Waits until a frame is queued; false once closed.
  boost::asio::awaitable<bool> wait();
  // Room for a reply of about `bytes` more, held by `owed` until it goes.
  // A closed box has no bound left to keep.
  boost::asio::awaitable<void> reserve(std::shared_ptr<Owed> owed, std::size_t bytes);

  // At a bound: the reader waits for room.
  bool full() const;
  // Of them, the account's figure for requests.
  bool requests_full() const;
  // Waits until the connection and the account are below their bounds;
  // false once closed.
  boost::asio::awaitable<bool> wait_for_room();
  // Whether the reader is waiting for room now (its silence is then the
  // client's own).
  bool reader_waiting() const { return reader_ != nullptr; }
  // Every queued frame, in queue order, into `out` (emptied first). The
  // frames stay owed until `written`.
  void take_all(std::vector<OutFrame>& out);
  std::size_t size() const { return queue_.size(); }
  std::size_t owed() const { return owed_; }

  // Told by the account (on this thread) that room may have come back.
  void room_changed();

 private:
  friend class Owed;
  void released();
  boost::asio::awaitable<void> park(std::unique_ptr<PeerAccount::Waiter>& slot);
  static void wake(std::unique_ptr<PeerAccount::Waiter>& slot);

  std::shared_ptr<PeerAccount> account_;
  std::size_t owed_limit_;
  PeerAccount::Watch watch_;
  std::vector<OutFrame> queue_;
  std::size_t owed_ = 0;
  bool ping_queued_ = false;
  std::unique_ptr<PeerAccount::Waiter> writer_;  // while it waits for a frame
  std::unique_ptr<PeerAccount::Waiter> reader_;  // while it waits for room
  bool closed_ = false;
};

}  // namespace vt::link
