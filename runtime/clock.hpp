#pragma once
// Injectable time. Every delay, poll and watchdog sleeps through a Clock so
// tests can drive time by hand instead of sleeping.
//
// `sleep_for` completes on the awaiting coroutine's executor and honours asio
// per-operation cancellation (it then throws operation_aborted), so it can be
// raced against I/O with awaitable operators.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(Duration d) override;
};

// Time stands still until `advance` moves it; sleepers whose deadline has
// come are woken in deadline order.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  boost::asio::awaitable<void> sleep_for(Duration d) override;

  void advance(Duration d);
  std::size_t sleepers() const;

 private:
  struct Waiter {
    std::function<void(bool fired)> wake;
  };
  mutable std::mutex mu_;
  TimePoint now_{};
  std::uint64_t next_id_ = 0;
  std::multimap<std::pair<TimePoint, std::uint64_t>, Waiter> waiters_;
};

}  // namespace vt
