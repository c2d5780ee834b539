#pragma once
// How many of the blocking pool's threads one kind of call may hold at
// once. Calls past the share wait their turn in the order they came,
// holding no thread while they wait, so a kind whose calls can block for
// long (file commands on a slow or hung file system) never takes the whole
// pool from the others.
//
// Thread rules: acquire from a coroutine on the runtime; a Turn may be
// dropped on any thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vt {

class BlockingShare {
 public:
  // One held place in the share, given back when dropped.
  class [[nodiscard]] Turn {
   public:
    Turn() = default;
    explicit Turn(BlockingShare* s) : s_(s) {}
    Turn(Turn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Turn() { release(); }
    void release() {
      if (s_ != nullptr) std::exchange(s_, nullptr)->give_back();
    }

   private:
    BlockingShare* s_ = nullptr;
  };

  explicit BlockingShare(std::size_t places) : free_(places == 0 ? 1 : places) {}
  BlockingShare(const BlockingShare&) = delete;
  BlockingShare& operator=(const BlockingShare&) = delete;

  boost::asio::awaitable<Turn> acquire() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (free_ > 0 && waiters_.empty()) {
            --free_;
            lk.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([shared] {
            auto ex = boost::asio::get_associated_executor(*shared);
            boost::asio::post(ex, std::move(*shared));
          });
        },
        boost::asio::use_awaitable);
    co_return Turn(this);
  }

  // Calls waiting for a place (a test lines calls up by this count).
  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  void give_back() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      // The place passes straight to the next caller.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace vt
