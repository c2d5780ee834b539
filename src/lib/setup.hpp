#pragma once
// The one-time setup step, run on the main thread when the loop is ready.
#include "runtime/error.hpp"
#include "runtime/once_cell.hpp"
#include "shell/core/app.hpp"

namespace vt::app {

// Copies of the application handle, filled once at the start of setup.
OnceCell<shell::AppHandle>& shared_app_handle();
OnceCell<shell::AppHandle>& grant_app_handle();

// The title of the main window: "{} 本地应用" with the product's short name.
inline constexpr const char* kMainWindowTitle = "Veltrano 本地应用";
inline constexpr const char* kMainWindowLabel = "main";

Status run_setup(const shell::AppHandle& app);

// The start-up report of the environment policy (two or more lines).
void report_switches();

}  // namespace vt::app
