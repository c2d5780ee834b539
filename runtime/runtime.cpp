#include "runtime/runtime.hpp"

#include <exception>

#include "runtime/log.hpp"

namespace vt {

Runtime::Runtime(unsigned workers, unsigned blocking) : work_(asio::make_work_guard(ioc_)), pool_(blocking) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { ioc_.run(); });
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
      log::error("quillon_client_lib::runtime", "[runtime] 后台任务异常: {}", e.what());
    } catch (...) {
      log::error("quillon_client_lib::runtime", "[runtime] 后台任务异常");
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
