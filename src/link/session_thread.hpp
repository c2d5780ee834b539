#pragma once
// A network thread of its own for one session: an io_context made for one
// thread (concurrency hint 1) that the thread runs, and the detached tasks
// started on it. The socket, its timers and the request tasks then never
// pass between threads; work a task sends elsewhere (the blocking pool, the
// main thread) resumes here, on the awaiting coroutine's executor.
//
// The thread counts as a runtime worker for runtime/worker_check.hpp: it
// drives coroutines, so a call that parks it (AsyncMutex::lock_blocking,
// Runtime::block_on) would stall the socket and every request behind it, and
// deadlock where the awaited work needs this thread.
//
// Lifetime: the thread runs until `release` and then until no work is left
// (no task, no handler, no operation under way); `ended` completes then.
// The destructor releases and joins; run on the thread itself (its last
// owner let go inside one of its handlers) it detaches instead, and the
// thread frees its context when it is done.
//
// Thread rules: `executor`, `release` and `ended` from any thread; `spawn`
// and `cancel_tasks` on the thread. Failure modes: an exception that ends a
// task is logged under `log_target`, unless the task was cancelled.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

namespace vt::link {

class SessionThread {
 public:
  explicit SessionThread(std::string_view log_target);
  ~SessionThread();
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  boost::asio::io_context::executor_type executor() const;
  bool on_thread() const;

  // Starts a detached task on the thread.
  void spawn(boost::asio::awaitable<void> task);
  // Cancels every task still running (terminal): each ends at its next wait
  // that honours cancellation; a hop under way elsewhere finishes first.
  void cancel_tasks();
  // How many tasks were spawned so far, and how many have not ended yet.
  // On the thread.
  std::size_t spawned_tasks() const;
  std::size_t running_tasks() const;

  // Lets the thread end once it runs out of work. Idempotent.
  void release();
  // Completes, on the awaiting coroutine's executor, once the thread's loop
  // has ended. Never await it on the thread itself.
  boost::asio::awaitable<void> ended();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace vt::link
