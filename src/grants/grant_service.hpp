#pragma once
// What the grant commands, the grant methods and the native-ask watcher of
// one application work on: the grant store, the host environment, the
// dialog handle, and the watcher task.
//
// The client runs on the process-wide service (the process-wide store, the
// environment's switches, the system clock). An application whose grants
// should be others (a test build) manages a GrantServiceRef to a service it
// made itself; grant_service(app) then finds that one.
//
// Thread rules: every member may be called from any thread. The watcher
// runs on the runtime; destroying a service stops its watcher and waits for
// it (call it off the runtime's workers). The store, the clock and the
// runtime given to a service must outlive it.
#include <future>
#include <memory>
#include <mutex>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"
#include "src/grants/host_env_bridge.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::grants {

class GrantService {
 public:
  // `watch_clock` paces the watcher (one look at the queue per
  // host::kNativeAskTick on it).
  GrantService(host::GrantStore& store, std::shared_ptr<const host::HostEnv> env, std::shared_ptr<DialogApp> dialogs,
               Clock& watch_clock, Runtime& runtime = Runtime::global());
  ~GrantService();
  GrantService(const GrantService&) = delete;
  GrantService& operator=(const GrantService&) = delete;

  // The client's service, created on first use and never torn down: its
  // watcher runs for the whole run.
  static const std::shared_ptr<GrantService>& process_wide();

  host::GrantStore& store() const { return store_; }
  const std::shared_ptr<const host::HostEnv>& env() const { return env_; }

  // The setup step of the grant service: keeps a copy of `app` for the
  // dialogs, then starts the watcher (once; later calls change nothing).
  void start(const shell::AppHandle& app);

 private:
  class Watcher;

  host::GrantStore& store_;
  std::shared_ptr<const host::HostEnv> env_;
  std::shared_ptr<DialogApp> dialogs_;
  Clock& watch_clock_;
  Runtime& runtime_;
  std::mutex mu_;
  std::unique_ptr<Watcher> watcher_;
};

// Managed state of an application whose grant service is not the
// process-wide one. Weak: the service holds the application (for its
// dialogs), not the other way round.
struct GrantServiceRef {
  std::weak_ptr<GrantService> service;
};

// The service of `app`: its managed GrantServiceRef when it has a live one,
// else the process-wide service (also for an empty handle).
[[nodiscard]] std::shared_ptr<GrantService> grant_service(const shell::AppHandle& app);

// Setup step 4: grant_service(app)->start(app).
void start_grant_service(const shell::AppHandle& app);

}  // namespace vt::grants
