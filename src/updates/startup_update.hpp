#pragma once
// The start-up update check: once per run, six seconds after setup, the
// shell's updater is asked for a newer signed release; the outcome is
// stored as UpdateCheckStatus and a newer release is offered in a dialog,
// urgent (one button) when the version handshake found the client below a
// verified minimum. Accepting downloads, verifies and installs it through
// the updater, which ends the client once the installer runs.
//
// Thread rules: the check and the install are tasks on the async runtime;
// the dialog's answer arrives on the dialog service's thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "shell/core/plugins/updater.hpp"

namespace vt::updates {

inline constexpr std::chrono::seconds kUpdateCheckDelay{6};

// True exactly when `compat` is an object whose "decision" is "below" and
// whose "min_client_verified" is true.
[[nodiscard]] bool offer_is_forced(const json::Json& compat);

struct UpdateOffer {
  std::string message;
  std::vector<std::string> buttons;  // the first is the OK button
};
// The dialog's message and buttons. The release notes (trimmed of Unicode
// white space) appear only in an offer that is not urgent.
[[nodiscard]] UpdateOffer compose_update_offer(std::string_view current, std::string_view latest,
                                               std::string_view notes, bool forced);

// The updater judges what binds an installer to its release.
using shell::plugins::updater::installer_bound_to;
using shell::plugins::updater::kPlatformToken;
using shell::plugins::updater::kVersionToken;

// Waits kUpdateCheckDelay on `clock`, then runs the check.
boost::asio::awaitable<void> update_check_task(shell::AppHandle app, Clock& clock = SystemClock::instance());
// The check: log lines, one stored status, at most one dialog.
boost::asio::awaitable<void> run_update_check(shell::AppHandle app);

// The dialog's answer: OK starts update_install as a task; anything else
// postpones.
void on_update_prompt_answer(const shell::AppHandle& app, shell::plugins::updater::Release release, std::string latest,
                             bool ok);
// Download, verify and install; on failure the error dialog.
boost::asio::awaitable<void> update_install(shell::AppHandle app, shell::plugins::updater::Release release,
                                            std::string latest);

}  // namespace vt::updates
