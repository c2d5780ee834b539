#pragma once
// The one-time setup step, run on the main thread when the loop is ready.
#include "runtime/error.hpp"
#include "shell/core/app.hpp"

namespace vt::app {

[[nodiscard]] Status run_setup(const shell::AppHandle& app);

// The start-up report of the environment policy (two or more lines).
void report_switches();

}  // namespace vt::app
