#pragma once
// FIFO mutex for coroutines on the async runtime, with a blocking lock for
// the main thread, and the FIFO semaphore it is the one-place case of.
// Waiters are served strictly in the order they asked, whether they wait
// in a coroutine or block a thread.
//
// Never take the blocking lock on a runtime worker: it parks the thread.
// lock_blocking aborts when called on one (runtime/worker_check.hpp).
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/worker_check.hpp"

namespace vt {

// `places` holders at once; a place is held by its Guard.
class AsyncSemaphore {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncSemaphore* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncSemaphore* m_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t places) : free_(places == 0 ? 1 : places) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<Guard> lock() {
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
    co_return Guard(this);
  }

  Guard lock_blocking() {
    require_off_runtime_worker("AsyncMutex::lock_blocking");
    std::unique_lock lk(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return Guard(this);
    }
    auto ready = std::make_shared<bool>(false);
    waiters_.push_back([this, ready] {
      std::lock_guard g(mu_);
      *ready = true;
      cv_.notify_all();
    });
    // The handoff runs under mu_ released by unlock(); wait for our turn.
    cv_.wait(lk, [&] { return *ready; });
    return Guard(this);
  }

  // Succeeds only when a place is free and nobody waits for one.
  Guard try_lock() {
    std::lock_guard lk(mu_);
    if (free_ == 0 || !waiters_.empty()) return Guard();
    --free_;
    return Guard(this);
  }

  // Callers queued behind the holder, coroutines and blocked threads alike.
  // A waiter counts from the moment its place in the order is fixed, so a
  // test can line waiters up by waiting for this count instead of sleeping.
  std::size_t waiters() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      // The place passes straight to `next`.
    }
    next();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

class AsyncMutex : public AsyncSemaphore {
 public:
  AsyncMutex() : AsyncSemaphore(1) {}
};

// A value behind its own AsyncMutex, shared by reference counting.
template <class T>
class AsyncCell {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  explicit AsyncCell(T initial = T{}) : value_(std::move(initial)) {}

  boost::asio::awaitable<Access> lock() {
    auto g = co_await mu_.lock();
    co_return Access(std::move(g), &value_);
  }
  Access lock_blocking() { return Access(mu_.lock_blocking(), &value_); }
  // The value only when nobody holds or waits for the lock.
  std::optional<Access> try_lock() {
    auto g = mu_.try_lock();
    if (!g.owns()) return std::nullopt;
    return Access(std::move(g), &value_);
  }

 private:
  AsyncMutex mu_;
  T value_;
};

}  // namespace vt
