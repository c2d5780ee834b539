#pragma once
// Process start-up, run loop and exit.
#include "shell/core/app.hpp"
#include "src/manifest/scopes.hpp"

namespace vt::app {

enum class BackendKind { Gtk, Headless };

// Picks the shell backend from the command line: "--headless" selects the
// headless backend; nothing else on the command line changes behaviour.
BackendKind backend_from_args(int argc, char** argv);

// The folders of the file-system scopes that only the running client
// knows: the pages' workspace roots and the settled sidecar folder.
manifest::RuntimeFolders client_runtime_folders();

// Start-up steps up to the built application (the loop not yet running);
// ends the process on a fatal failure.
shell::App start_client(BackendKind backend);

// Runs the client and ends the process with the loop's exit status.
[[noreturn]] void run(BackendKind backend);

// The run-loop callback: acts only on the exit event.
void on_run_event(const shell::AppHandle& app, shell::RunEvent ev);

}  // namespace vt::app
