#include "src/grants/grant_service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/log.hpp"
#include "src/client/vt_log.hpp"

namespace vt::grants {

namespace asio = boost::asio;

// The native-ask loop on a strand of the runtime; cancelled and waited for
// when it ends. The signal is only touched on the strand, where the loop
// runs, so the two never race.
class GrantService::Watcher {
 public:
  Watcher(host::GrantStore& store, std::shared_ptr<const host::HostEnv> env, Clock& clock, Runtime& runtime)
      : strand_(asio::make_strand(runtime.executor())) {
    done_ = asio::co_spawn(strand_, host::native_ask_loop(store, std::move(env), clock),
                           asio::bind_cancellation_slot(signal_.slot(), asio::use_future));
  }

  ~Watcher() {
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
    try {
      done_.get();
    } catch (const std::exception& e) {
      // The loop ends by its cancellation; anything else is worth a line.
      log::debug(client::target::grants, "[grant] 原生询问循环结束: {}", e.what());
    }
  }

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::future<void> done_;
};

GrantService::GrantService(host::GrantStore& store, std::shared_ptr<const host::HostEnv> env,
                           std::shared_ptr<DialogApp> dialogs, Clock& watch_clock, Runtime& runtime)
    : store_(store), env_(std::move(env)), dialogs_(std::move(dialogs)), watch_clock_(watch_clock), runtime_(runtime) {}

// The watcher goes first: it works on the store and the environment.
GrantService::~GrantService() { watcher_.reset(); }

const std::shared_ptr<GrantService>& GrantService::process_wide() {
  // Intentionally leaked, like the runtime it runs on: its watcher runs
  // until the process ends and must not be torn down by static destruction.
  static const std::shared_ptr<GrantService>* service =
      std::make_unique<std::shared_ptr<GrantService>>(
          std::make_shared<GrantService>(host::GrantStore::global(), host_env_instance(), grant_app_handle(),
                                         SystemClock::instance()))
          .release();
  return *service;
}

void GrantService::start(const shell::AppHandle& app) {
  (void)dialogs_->set(app);
  std::lock_guard lk(mu_);
  if (!watcher_) watcher_ = std::make_unique<Watcher>(store_, env_, watch_clock_, runtime_);
}

std::shared_ptr<GrantService> grant_service(const shell::AppHandle& app) {
  if (app) {
    if (auto ref = app.state<GrantServiceRef>()) {
      if (auto own = ref->service.lock()) return own;
    }
  }
  return GrantService::process_wide();
}

void start_grant_service(const shell::AppHandle& app) { grant_service(app)->start(app); }

}  // namespace vt::grants
