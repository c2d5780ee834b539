#include "runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/log.hpp"

namespace vt {

namespace {
thread_local bool tl_runtime_worker = false;
}  // namespace

bool on_runtime_worker() noexcept { return tl_runtime_worker; }

void require_off_runtime_worker(const char* what) noexcept {
  if (!tl_runtime_worker) return;
  std::fprintf(stderr, "contract violated: %s on a runtime worker thread (it would park the worker)\n", what);
  std::fflush(stderr);
  std::abort();
}

void detail::set_runtime_worker(bool on) noexcept { tl_runtime_worker = on; }

Runtime::Runtime(unsigned workers, unsigned blocking) : work_(asio::make_work_guard(ioc_)), pool_(blocking) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      detail::set_runtime_worker(true);
      ioc_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  // Intentionally leaked: worker threads may still run while the process
  // exits, so the runtime must outlive static destruction.
  static Runtime* rt = std::make_unique<Runtime>(2, 8).release();
  return *rt;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(ioc_, std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error(kRuntimeLogTarget, "[runtime] 后台任务异常: {}", e.what());
    } catch (...) {
      log::error(kRuntimeLogTarget, "[runtime] 后台任务异常");
    }
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  ioc_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
}

}  // namespace vt
