#pragma once
// The control plane's HTTP base, its health probe, CloudStatus and the move
// of the main window to the control plane's page.
//
// Thread rules: probe_health, check_and_navigate and nav_task run on the
// async runtime; navigate_main_window must run on the main thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "shell/core/app.hpp"
#include "src/client/config.hpp"

namespace vt::link {

struct CloudStatus {
  std::string api_base;
  bool checked = false;
  bool reachable = false;
  std::string error;
};

// The outcome of the last health check (one process-wide record).
CloudStatus cloud_status();
void set_cloud_status(std::string api_base, bool reachable, std::string error);

// Timings of the probe and of the start-up check: managed state of the
// application (tests build theirs with short ones); the defaults otherwise.
struct NavTiming {
  Duration start_delay = std::chrono::milliseconds(800);
  std::chrono::milliseconds probe_timeout{3000};
  Clock* clock = &SystemClock::instance();
  // Tests point the fallback at a loopback server; empty: production_origin().
  std::string production_origin;
};
NavTiming nav_timing_of(const shell::AppHandle& app);

// One GET of "{base}/api/health"; success for 2xx, else a classified text.
boost::asio::awaitable<Status> probe_health(std::string base,
                                            std::chrono::milliseconds timeout = NavTiming{}.probe_timeout);

// Probe, loopback-to-production fallback, CloudStatus, write-back, navigation.
boost::asio::awaitable<void> check_and_navigate(shell::AppHandle app, std::string base, std::string token);

// Waits the start delay, then runs one check.
boost::asio::awaitable<void> nav_task(shell::AppHandle app, std::string base, std::string token);

// Points the main window at "{base}/index.html?token={token}". Main thread.
void navigate_main_window(const shell::AppHandle& app, const std::string& base, const std::string& token);

}  // namespace vt::link
