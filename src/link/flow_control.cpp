#include "src/link/flow_control.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vt::link {

namespace asio = boost::asio;

namespace {

// Resumes its coroutine where it was waiting, within the call (same thread).
template <class Handler>
struct Resume final : PeerAccount::Waiter {
  explicit Resume(Handler h) : handler(std::move(h)) {}
  void resume() override { asio::dispatch(std::move(handler)); }
  Handler handler;
};

// Resumes it later, on its own executor (any thread may call).
template <class Handler>
struct Later final : PeerAccount::Waiter {
  explicit Later(Handler h) : handler(std::move(h)) {}
  void resume() override { asio::post(std::move(handler)); }
  Handler handler;
};

}  // namespace

std::size_t reading_cost(std::size_t bytes) {
  return bytes + std::min(bytes / 2 + 1, json::kMaxValues) * json::kValueBytes;
}

// ---- PeerAccount ------------------------------------------------------------

PeerAccount::PeerAccount(SessionLimits limits) : limits_(limits) {}
PeerAccount::~PeerAccount() = default;

const std::shared_ptr<PeerAccount>& PeerAccount::process() {
  static const std::shared_ptr<PeerAccount> account = std::make_shared<PeerAccount>();
  return account;
}

PeerAccount::Charge::Charge(std::shared_ptr<PeerAccount> account, Kind kind, std::size_t bytes)
    : account_(std::move(account)), kind_(kind), bytes_(bytes) {
  if (account_ && bytes_ > 0) account_->add(kind_, bytes_);
}

PeerAccount::Charge::~Charge() { set(0); }

PeerAccount::Charge::Charge(Charge&& other) noexcept
    : account_(std::move(other.account_)), kind_(other.kind_), bytes_(std::exchange(other.bytes_, 0)) {}

PeerAccount::Charge& PeerAccount::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    set(0);
    account_ = std::move(other.account_);
    kind_ = other.kind_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void PeerAccount::Charge::set(std::size_t bytes) {
  if (!account_ || bytes == bytes_) return;
  if (bytes > bytes_) {
    account_->add(kind_, bytes - bytes_);
  } else {
    account_->sub(kind_, bytes_ - bytes);
  }
  bytes_ = bytes;
}

PeerAccount::Charge PeerAccount::charge(Kind kind, std::size_t bytes) {
  return Charge(shared_from_this(), kind, bytes);
}

bool PeerAccount::reading_full_locked() const {
  return requests_ >= limits_.held_request_bytes || queued_ >= limits_.queued_bytes;
}

bool PeerAccount::reading_full() const {
  std::lock_guard lk(mu_);
  return reading_full_locked();
}

std::size_t PeerAccount::held(Kind kind) const {
  std::lock_guard lk(mu_);
  switch (kind) {
    case Kind::Requests:
      return requests_;
    case Kind::Queued:
      return queued_;
    case Kind::Replies:
      break;
  }
  return reserved_;
}

PeerAccount::Watch PeerAccount::watch(std::function<void()> on_room) {
  auto w = std::make_shared<Watcher>(Watcher{std::move(on_room)});
  std::lock_guard lk(mu_);
  watchers_.push_back(w);
  return w;
}

void PeerAccount::add(Kind kind, std::size_t bytes) {
  std::lock_guard lk(mu_);
  (kind == Kind::Requests ? requests_ : kind == Kind::Queued ? queued_ : reserved_) += bytes;
  peak_since_trim_ = std::max(peak_since_trim_, total_locked());
}

void PeerAccount::sub(Kind kind, std::size_t bytes) {
  std::vector<std::unique_ptr<Waiter>> resumed;
  std::vector<std::function<void()>> notify;
  bool give_back = false;
  {
    std::lock_guard lk(mu_);
    const bool was_full = reading_full_locked();
    (kind == Kind::Requests ? requests_ : kind == Kind::Queued ? queued_ : reserved_) -= bytes;
    grant_locked(resumed);
    give_back = fell_locked(was_full, notify);
  }
  finish(resumed, notify, give_back);
}

bool PeerAccount::fell_locked(bool was_full, std::vector<std::function<void()>>& notify) {
  if (was_full && !reading_full_locked()) {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (auto w = it->lock()) {
        notify.push_back(w->on_room);
        ++it;
      } else {
        it = watchers_.erase(it);
      }
    }
  }
  if (total_locked() == 0 && peak_since_trim_ >= limits_.give_back_after) {
    peak_since_trim_ = 0;
    return true;
  }
  return false;
}

void PeerAccount::finish(std::vector<std::unique_ptr<Waiter>>& resumed, std::vector<std::function<void()>>& notify,
                         bool give_back) {
  for (auto& w : resumed) w->resume();
  for (auto& n : notify) n();
  // What the case's frames, trees and replies took, in whichever thread's
  // arena they were made, goes back now that nothing is held.
  if (give_back) json::give_back_freed();
}

bool PeerAccount::fits_locked(std::size_t bytes) const {
  return reserved_ == 0 || reserved_ + bytes <= limits_.reserved_reply_bytes;
}

void PeerAccount::take_locked(Room& room, std::size_t bytes) {
  if (room.waiting_) {
    room.waiting_ = false;
    if (room.reserved_ > 0) --waiting_holders_;
  }
  if (bytes == 0) return;
  if (room.reserved_ == 0) ++holders_;
  room.reserved_ += bytes;
  reserved_ += bytes;
  peak_since_trim_ = std::max(peak_since_trim_, total_locked());
}

void PeerAccount::grant_locked(std::vector<std::unique_ptr<Waiter>>& resumed) {
  while (!room_waiters_.empty() && fits_locked(room_waiters_.front().bytes)) {
    RoomWaiter w = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    take_locked(*w.room, w.bytes);
    resumed.push_back(std::move(w.resume));
  }
  // Every holder waits for more: none will let go first, so the one holding
  // most goes through.
  if (room_waiters_.empty() || holders_ == 0 || holders_ != waiting_holders_) return;
  auto most =
      std::max_element(room_waiters_.begin(), room_waiters_.end(),
                       [](const RoomWaiter& a, const RoomWaiter& b) { return a.room->reserved_ < b.room->reserved_; });
  RoomWaiter w = std::move(*most);
  room_waiters_.erase(most);
  take_locked(*w.room, w.bytes);
  resumed.push_back(std::move(w.resume));
}

asio::awaitable<void> PeerAccount::reserve(const std::shared_ptr<Room>& room, std::size_t bytes) {
  if (!room) co_return;
  {
    std::lock_guard lk(mu_);
    if (room_waiters_.empty() && fits_locked(bytes)) {
      take_locked(*room, bytes);
      co_return;
    }
  }
  auto arm = [this, room, bytes](auto handler) {
    std::vector<std::unique_ptr<Waiter>> resumed;
    {
      std::lock_guard lk(mu_);
      room->waiting_ = true;
      if (room->reserved_ > 0) ++waiting_holders_;
      room_waiters_.push_back(RoomWaiter{room, bytes, std::make_unique<Later<decltype(handler)>>(std::move(handler))});
      grant_locked(resumed);
    }
    for (auto& w : resumed) w->resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(arm), asio::use_awaitable);
}

void PeerAccount::drop_waiters(const void* owner) {
  std::vector<std::unique_ptr<Waiter>> resumed;
  {
    std::lock_guard lk(mu_);
    for (auto it = room_waiters_.begin(); it != room_waiters_.end();) {
      if (it->room->owner_ != owner) {
        ++it;
        continue;
      }
      take_locked(*it->room, 0);
      resumed.push_back(std::move(it->resume));
      it = room_waiters_.erase(it);
    }
    grant_locked(resumed);
  }
  for (auto& w : resumed) w->resume();
}

void PeerAccount::room_gone(Room& room) {
  std::vector<std::unique_ptr<Waiter>> resumed;
  std::vector<std::function<void()>> notify;
  bool give_back = false;
  {
    std::lock_guard lk(mu_);
    if (room.reserved_ == 0) return;
    const bool was_full = reading_full_locked();
    --holders_;
    reserved_ -= room.reserved_;
    room.reserved_ = 0;
    grant_locked(resumed);
    give_back = fell_locked(was_full, notify);
  }
  finish(resumed, notify, give_back);
}

PeerAccount::Room::~Room() {
  if (account_) account_->room_gone(*this);
}

std::size_t PeerAccount::Room::reserved() const {
  std::lock_guard lk(account_->mu_);
  return reserved_;
}

// ---- Owed and Outbox --------------------------------------------------------

Owed::Owed(std::weak_ptr<Outbox> box, PeerAccount::Charge held, std::shared_ptr<PeerAccount::Room> room)
    : box_(std::move(box)), held_(std::move(held)), room_(std::move(room)) {}

Owed::~Owed() {
  // Its bytes and room go back to the account as its members go.
  if (auto box = box_.lock()) box->released();
}

std::shared_ptr<Outbox> Outbox::create(std::shared_ptr<PeerAccount> account, std::size_t owed_limit,
                                       boost::asio::io_context::executor_type ex) {
  auto box = std::make_shared<Outbox>(account, owed_limit);
  box->watch_ = account->watch([weak = std::weak_ptr<Outbox>(box), ex] {
    asio::post(ex, [weak] {
      if (auto b = weak.lock()) b->room_changed();
    });
  });
  return box;
}

Outbox::Outbox(std::shared_ptr<PeerAccount> account, std::size_t owed_limit)
    : account_(std::move(account)), owed_limit_(owed_limit) {}

std::shared_ptr<Owed> Outbox::owe(std::size_t held) {
  ++owed_;
  return std::make_shared<Owed>(weak_from_this(), account_->charge(PeerAccount::Kind::Requests, held),
                                std::make_shared<PeerAccount::Room>(account_, this));
}

void Outbox::push(OutFrame f) {
  if (f.owed) f.owed->hold(0);  // the request is gone, its reply is counted
  if (closed_) return;
  f.queued = account_->charge(PeerAccount::Kind::Queued, f.data.size());
  queue_.push_back(std::move(f));
  wake(writer_);
}

void Outbox::push_ping() {
  if (ping_queued_) return;
  ping_queued_ = true;
  push(OutFrame{OutFrame::Kind::Ping, {}, nullptr, {}});
}

void Outbox::written(OutFrame& f) {
  if (f.kind == OutFrame::Kind::Ping) ping_queued_ = false;
  // Taken out and gone here: assigning an empty frame over it would keep its
  // string's buffer until the writer's vector is next reused, beside the
  // reply a read let in by its room builds.
  { OutFrame done = std::move(f); }
  f = OutFrame{};
  room_changed();
}

void Outbox::close() {
  closed_ = true;
  queue_.clear();
  wake(writer_);
  wake(reader_);
  // The waiting reads go on without room, their replies dropped.
  account_->drop_waiters(this);
}

asio::awaitable<bool> Outbox::wait() {
  while (queue_.empty() && !closed_) co_await park(writer_);
  co_return !closed_;
}

asio::awaitable<void> Outbox::reserve(std::shared_ptr<Owed> owed, std::size_t bytes) {
  if (closed_ || !owed) co_return;
  co_await account_->reserve(owed->room(), bytes);
}

bool Outbox::full() const { return owed_ >= owed_limit_ || account_->reading_full(); }

bool Outbox::requests_full() const {
  return account_->held(PeerAccount::Kind::Requests) >= account_->limits().held_request_bytes;
}

asio::awaitable<bool> Outbox::wait_for_room() {
  while (full() && !closed_) co_await park(reader_);
  co_return !closed_;
}

void Outbox::take_all(std::vector<OutFrame>& out) {
  out.clear();
  out.swap(queue_);
}

void Outbox::released() {
  --owed_;
  room_changed();
}

void Outbox::room_changed() {
  if (reader_ && !full()) wake(reader_);
}

// The writer resumes within the call that wakes it (we are on its thread), so
// a reply starts its write at once instead of after a trip through the
// scheduler. The reader resumes after it: it is woken where a write completes
// or a task's frame is let go, and it starts tasks.
asio::awaitable<void> Outbox::park(std::unique_ptr<PeerAccount::Waiter>& slot) {
  const bool inline_resume = &slot == &writer_;
  auto arm = [&slot, inline_resume](auto handler) {
    if (inline_resume) {
      slot = std::make_unique<Resume<decltype(handler)>>(std::move(handler));
    } else {
      slot = std::make_unique<Later<decltype(handler)>>(std::move(handler));
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(arm), asio::use_awaitable);
}

void Outbox::wake(std::unique_ptr<PeerAccount::Waiter>& slot) {
  if (!slot) return;
  std::unique_ptr<PeerAccount::Waiter> w = std::move(slot);
  w->resume();
}

}  // namespace vt::link
