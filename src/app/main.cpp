#include "platform/signals.hpp"
#include "runtime/json.hpp"
#include "src/app/run.hpp"

namespace {

// Runs before any shared library's initialisers: the web engine's take a
// noticeable time at start, and an exit signal that arrives meanwhile must
// still end the client through its exit steps, not by the default action.
// Only a pipe and sigaction calls happen here.
void watch_exit_signals_early(int, char**, char**) { (void)vt::platform::watch_exit_signals(); }

[[gnu::used, gnu::section(".preinit_array")]] constexpr auto kEarlySignals = &watch_exit_signals_early;

}  // namespace

int main(int argc, char** argv) {
  vt::json::fix_allocator_thresholds();
  vt::app::run(vt::app::backend_from_args(argc, argv));
}
