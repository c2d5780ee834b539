#include "runtime/clock.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

namespace vt {

namespace asio = boost::asio;

SystemClock& SystemClock::instance() {
  static SystemClock c;
  return c;
}

asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

asio::awaitable<void> ManualClock::sleep_for(Duration d) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = std::make_shared<std::once_flag>();
        auto finish = [shared, done](bool fired) {
          std::call_once(*done, [&] {
            auto ex = asio::get_associated_executor(*shared);
            auto ec = fired ? boost::system::error_code{} : asio::error::operation_aborted;
            asio::post(ex, [h = std::move(*shared), ec]() mutable { std::move(h)(ec); });
          });
        };
        std::unique_lock lk(mu_);
        if (d <= Duration::zero()) {
          lk.unlock();
          finish(true);
          return;
        }
        auto key = std::make_pair(now_ + d, next_id_++);
        waiters_.emplace(key, Waiter{finish});
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) {
          slot.assign([this, key, finish](asio::cancellation_type) {
            {
              std::lock_guard g(mu_);
              waiters_.erase(key);
            }
            finish(false);
          });
        }
      },
      asio::use_awaitable);
}

void ManualClock::advance(Duration d) {
  std::vector<Waiter> due;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    while (!waiters_.empty() && waiters_.begin()->first.first <= now_) {
      due.push_back(std::move(waiters_.begin()->second));
      waiters_.erase(waiters_.begin());
    }
  }
  for (auto& w : due) w.wake(true);
}

}  // namespace vt
