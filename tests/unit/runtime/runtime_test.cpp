// Runtime primitives: FIFO mutex, once cell, injected time, blocking pool.
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/once_cell.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, ServesCoroutinesAndBlockingWaitersInRequestOrder) {
  Runtime rt(2, 2);
  AsyncMutex mu;
  std::mutex order_mu;
  std::vector<int> order;
  auto first = mu.lock_blocking();  // held while the queue forms

  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      std::promise<void> p;
      done.push_back(p.get_future());
      rt.spawn([](AsyncMutex& m, std::mutex& om, std::vector<int>& ord, int id,
                  std::promise<void> pr) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        {
          std::lock_guard lk(om);
          ord.push_back(id);
        }
        pr.set_value();
      }(mu, order_mu, order, i, std::move(p)));
    } else {
      done.push_back(std::async(std::launch::async, [&, i] {
        auto g = mu.lock_blocking();
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }));
    }
    // The next waiter asks only once this one holds its place in the queue.
    ASSERT_TRUE(test::eventually([&] { return mu.waiters() == static_cast<std::size_t>(i + 1); })) << i;
  }
  first.release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mu.waiters(), 0u);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g.owns());
  EXPECT_FALSE(mu.try_lock().owns());
  g.release();
  EXPECT_TRUE(mu.try_lock().owns());
}

// Two places: two calls hold them, the rest wait without a thread and are
// let in one by one, in the order they came, as places are given back.
TEST(AsyncSemaphore, HoldsAtMostItsPlacesAndLetsWaitersInInOrder) {
  Runtime rt(2, 1);
  Runtime queue(3, 1);
  AsyncSemaphore share(2);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::promise<void>> release(5);
  std::vector<std::future<void>> done;
  auto call = [](AsyncSemaphore& s, std::mutex& m, std::vector<int>& ord, int id,
                 std::shared_future<void> go) -> asio::awaitable<void> {
    auto turn = co_await s.lock();
    {
      std::lock_guard lk(m);
      ord.push_back(id);
    }
    go.wait();  // the holder's work, until the test lets it end
  };
  std::vector<std::shared_future<void>> gates;
  for (auto& r : release) gates.push_back(r.get_future().share());
  // A failed assertion still lets every holder end, so the runtimes can.
  struct OpenAll {
    std::vector<std::promise<void>>& promises;
    ~OpenAll() {
      for (auto& p : promises) {
        try {
          p.set_value();
        } catch (const std::future_error&) {
        }
      }
    }
  } open_all{release};
  for (int i = 0; i < 2; ++i)
    done.push_back(asio::co_spawn(rt.context(), call(share, mu, order, i, gates[i]), asio::use_future));
  auto entered = [&](std::size_t n) {
    return test::eventually([&] {
      std::lock_guard lk(mu);
      return order.size() >= n;
    });
  };
  ASSERT_TRUE(entered(2));
  // The holders run on both workers of `rt`; the waiters queue through
  // `queue`, each let in with a thread of its own to hold.
  for (int i = 2; i < 5; ++i) {
    done.push_back(asio::co_spawn(queue.context(), call(share, mu, order, i, gates[i]), asio::use_future));
    ASSERT_TRUE(test::eventually([&] { return share.waiters() >= static_cast<std::size_t>(i - 1); }));
    ASSERT_EQ(share.waiters(), static_cast<std::size_t>(i - 1));
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order.size(), 2u);
  }
  // One place given back at a time: the first waiter takes it, and only it.
  for (std::size_t held = 0; held < 3; ++held) {
    release[held].set_value();
    ASSERT_TRUE(entered(3 + held));
    std::lock_guard lk(mu);
    EXPECT_EQ(order.size(), 3 + held);
  }
  release[3].set_value();
  release[4].set_value();
  for (auto& f : done) f.get();
  // The two holders entered together, in either order; the waiters after
  // them in the order they came.
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(share.waiters(), 0u);
}

TEST(OnceCell, FirstWriterWinsAndInitRunsOnce) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(*cell.get(), 1);

  OnceCell<int> lazy;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      int v = lazy.get_or_init([&] {
        runs++;
        std::this_thread::sleep_for(10ms);
        return 7;
      });
      EXPECT_EQ(v, 7);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ManualClock, WakesSleepersInDeadlineOrderOnlyWhenTimeMoves) {
  Runtime rt(1, 1);
  ManualClock clock;
  std::mutex mu;
  std::vector<int> woke;
  for (int ms : {300, 100, 200}) {
    rt.spawn([](ManualClock& c, std::mutex& m, std::vector<int>& w, int d) -> asio::awaitable<void> {
      co_await c.sleep_for(std::chrono::milliseconds(d));
      std::lock_guard lk(m);
      w.push_back(d);
    }(clock, mu, woke, ms));
  }
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 3; }));
  clock.advance(150ms);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(mu);
    return woke.size() == 1;
  }));
  clock.advance(150ms);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lk(mu);
    return woke.size() == 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(woke, (std::vector<int>{100, 200, 300}));
}

TEST(ManualClock, SleepLosesARaceAndLeavesNoSleeperBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(1, 1);
  ManualClock clock;
  auto result = rt.block_on([](ManualClock& c) -> asio::awaitable<int> {
    // The other branch finishes first; the sleep must be cancelled.
    auto r = co_await (c.sleep_for(10s) || [](ManualClock&) -> asio::awaitable<int> { co_return 5; }(c));
    co_return r.index() == 1 ? std::get<1>(r) : -1;
  }(clock));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Runtime, RunBlockingReturnsValuesAndCarriesExceptions) {
  Runtime rt(1, 2);
  int v = rt.block_on(
      [](Runtime& r) -> asio::awaitable<int> { co_return co_await r.run_blocking([] { return 41 + 1; }); }(rt));
  EXPECT_EQ(v, 42);
  EXPECT_THROW(rt.block_on([](Runtime& r) -> asio::awaitable<void> {
    co_await r.run_blocking([] { throw std::runtime_error("boom"); });
  }(rt)),
               std::runtime_error);
}

TEST(RuntimeContract, BlockingWaitsAbortOnAWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1, 1);
        AsyncMutex mu;
        rt.block_on([](AsyncMutex& m) -> asio::awaitable<void> {
          auto g = m.lock_blocking();
          co_return;
        }(mu));
      },
      "AsyncMutex::lock_blocking on a runtime worker");
  EXPECT_DEATH(
      {
        Runtime rt(1, 1);
        rt.block_on([](Runtime& r) -> asio::awaitable<int> {
          co_return r.block_on([]() -> asio::awaitable<int> { co_return 1; }());
        }(rt));
      },
      "Runtime::block_on on a runtime worker");
}

TEST(RuntimeContract, BlockingWaitsStayAllowedOffTheWorkers) {
  Runtime rt(1, 2);
  AsyncMutex mu;
  EXPECT_FALSE(on_runtime_worker());
  EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<bool> { co_return on_runtime_worker(); }()));
  // The blocking pool is no worker: its jobs may wait for the lock and for tasks.
  int v = rt.block_on([](Runtime& r, AsyncMutex& m) -> asio::awaitable<int> {
    auto job = [&r, &m] {
      auto g = m.lock_blocking();
      return r.block_on([]() -> asio::awaitable<int> { co_return 7; }());
    };
    co_return co_await r.run_blocking(std::move(job));
  }(rt, mu));
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace vt
