#pragma once
// Process start-up, run loop and exit.
#include <functional>
#include <memory>

#include "shell/core/app.hpp"
#include "shell/core/backend.hpp"
#include "src/client/page_roots.hpp"
#include "src/manifest/context.hpp"
#include "src/manifest/scopes.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::app {

enum class BackendKind { Gtk, Headless };

// Picks the shell backend from the command line: "--headless" selects the
// headless backend; nothing else on the command line changes behaviour.
BackendKind backend_from_args(int argc, char** argv);

// The folders of the file-system scopes that only the running client
// knows: the pages' workspace roots and the settled sidecar folder, read
// from the cells handed in (the client's are the process-wide ones; a
// test's must outlive the folders).
manifest::RuntimeFolders client_runtime_folders(const client::PageRoots& roots, workspace::SidecarCell& sidecar);

// What a test program built around the client may change before the
// application is built: the generated context (the updater's settings
// pointed at a loopback peer and a throwaway key) and the backend (scripted
// dialog answers). A program that links the GTK backend itself hands its
// factory as `gtk_backend`; the client loads the backend's module instead.
// The client's own entry passes none.
struct ClientHooks {
  std::function<void(manifest::AppContext&)> context;
  std::function<void(shell::Backend&)> backend;
  std::function<std::unique_ptr<shell::Backend>()> gtk_backend;
};

// Start-up steps up to the built application (the loop not yet running);
// ends the process on a fatal failure.
shell::App start_client(BackendKind backend, const ClientHooks& hooks = {});

// Runs the client and ends the process with the loop's exit status.
[[noreturn]] void run(BackendKind backend, const ClientHooks& hooks = {});

// The run-loop callback: acts only on the exit event.
void on_run_event(const shell::AppHandle& app, shell::RunEvent ev);

}  // namespace vt::app
