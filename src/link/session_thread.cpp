#include "src/link/session_thread.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "runtime/worker_check.hpp"

namespace vt::link {

namespace asio = boost::asio;

struct SessionThread::Core {
  explicit Core(std::string_view target) : log_target(target) {}

  struct Task {
    asio::cancellation_signal signal;
    bool done = false;  // its frame is finishing: never signal it again
  };

  std::string log_target;
  // Before the context: its queued handlers (task frames) are destroyed
  // first, while the signals they refer to still exist.
  std::list<Task> tasks;
  std::size_t spawned = 0;
  std::size_t running = 0;
  bool cancelled = false;
  asio::io_context ioc{1};
  std::mutex mu;  // guards work, finished, waiter
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  bool finished = false;
  // `ended`, while it waits, and where it resumes.
  asio::any_completion_handler<void()> waiter;
  asio::any_io_executor waiter_ex;
};

namespace {

void resume(asio::any_io_executor ex, asio::any_completion_handler<void()> handler) {
  asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
}

}  // namespace

SessionThread::SessionThread(std::string_view log_target)
    : core_(std::make_shared<Core>(log_target)), thread_([core = core_] {
        detail::set_runtime_worker(true);
        for (;;) {
          try {
            core->ioc.run();
            break;
          } catch (const std::exception& e) {
            log::error(core->log_target, "[ws] 网络线程异常: {}", e.what());
          }
        }
        asio::any_completion_handler<void()> waiter;
        asio::any_io_executor ex;
        {
          std::lock_guard lk(core->mu);
          core->finished = true;
          waiter.swap(core->waiter);
          ex = core->waiter_ex;
        }
        if (waiter) resume(std::move(ex), std::move(waiter));
      }) {}

SessionThread::~SessionThread() {
  release();
  if (!thread_.joinable()) return;
  if (on_thread()) {
    thread_.detach();  // it holds the context and frees it when done
  } else {
    thread_.join();
  }
}

asio::io_context::executor_type SessionThread::executor() const { return core_->ioc.get_executor(); }

bool SessionThread::on_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

void SessionThread::spawn(asio::awaitable<void> task) {
  Core* core = core_.get();
  core->tasks.emplace_front();
  auto it = core->tasks.begin();
  ++core->spawned;
  ++core->running;
  auto done = [core, it](std::exception_ptr ep) {
    it->done = true;
    --core->running;
    // The frame still runs this handler: its signal goes once it is gone.
    asio::post(core->ioc, [core, it] { core->tasks.erase(it); });
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      if (!(core->cancelled && e.code() == asio::error::operation_aborted)) {
        log::error(core->log_target, "[ws] 请求任务异常: {}", e.what());
      }
    } catch (const std::exception& e) {
      log::error(core->log_target, "[ws] 请求任务异常: {}", e.what());
    } catch (...) {
      log::error(core->log_target, "[ws] 请求任务异常");
    }
  };
  asio::co_spawn(core->ioc, std::move(task), asio::bind_cancellation_slot(it->signal.slot(), std::move(done)));
}

void SessionThread::cancel_tasks() {
  core_->cancelled = true;
  for (auto& t : core_->tasks) {
    if (!t.done) t.signal.emit(asio::cancellation_type::terminal);
  }
}

std::size_t SessionThread::spawned_tasks() const { return core_->spawned; }
std::size_t SessionThread::running_tasks() const { return core_->running; }

void SessionThread::release() {
  std::lock_guard lk(core_->mu);
  core_->work.reset();
}

asio::awaitable<void> SessionThread::ended() {
  std::shared_ptr<Core> core = core_;
  auto wait = [core](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(core->mu);
    if (!core->finished) {
      // Swapped in: Boost 1.81's move assignment of any_completion_handler
      // wraps the source instead of taking it over.
      asio::any_completion_handler<void()>(std::move(handler)).swap(core->waiter);
      core->waiter_ex = std::move(ex);
      return;
    }
    lk.unlock();
    resume(std::move(ex), std::move(handler));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait), asio::use_awaitable);
}

}  // namespace vt::link
