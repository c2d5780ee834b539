#pragma once
// The async runtime: an io_context driven by a few worker threads for
// coroutine tasks, plus a thread pool for blocking work.
//
// Tasks are C++20 coroutines (asio::awaitable). `spawn` detaches a task and
// logs an escaped exception instead of ending the process. `block_on` waits on
// the calling thread for a task that runs on the workers; never call it from a
// worker (it would park one; it aborts there, see runtime/worker_check.hpp) or
// for work that itself needs the calling thread.
//
// Records of the runtime itself (an exception that escaped a spawned task)
// go to the log under kRuntimeLogTarget.
//
// Compiler rule (g++ 12): a closure or aggregate temporary inside a co_await
// expression is destroyed twice. Never write `co_await f([x] {...})` with a
// by-value capture; name the lambda first (`auto job = [x] {...};
// co_await f(std::move(job));`). scripts/lint-coawait checks this in CI.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/worker_check.hpp"

namespace vt {

namespace asio = boost::asio;

// The runtime's own log target; the application's sink decides where it goes.
inline constexpr std::string_view kRuntimeLogTarget = "vt_runtime";

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never torn down:
  // at exit the process ends without joining tasks that never finish.
  static Runtime& global();

  asio::io_context::executor_type executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }

  // Starts a detached task.
  void spawn(asio::awaitable<void> task);

  // Runs `f` on the blocking pool and resumes the caller on its own executor
  // with the result (exceptions travel along).
  template <class F>
  auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr ep;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    // The frame stays suspended until the handler runs, so the references hold.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool_, [&, ex, handler = std::move(handler)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                f();
                out.emplace(true);
              } else {
                out.emplace(f());
              }
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (ep) std::rethrow_exception(ep);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  // Blocks the calling (non-worker) thread until `task` finishes on the runtime.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    require_off_runtime_worker("Runtime::block_on");
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the workers and joins them (tests only; the global one never stops).
  void shutdown();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace vt
