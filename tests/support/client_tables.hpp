#pragma once
// The client's own command handler and request dispatcher, for tests of a
// subsystem that drive it through the tables the application assembles.
#include <initializer_list>
#include <memory>

#include "shell/core/app.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/request_task.hpp"
#include "tests/support/headless_app.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::test {

// The application's page-command handler (every row of its table).
shell::CommandHandler client_command_handler();

// The application's control-plane dispatcher, with `app` in every call.
link::protocol::Dispatcher client_dispatcher(shell::AppHandle app = {});

// A headless application with the client's command handler and AppState,
// whose main window (opened on the local origin before it returns; check
// with wait_main_window) may call exactly `commands`.
std::unique_ptr<HeadlessApp> client_command_app(std::initializer_list<const char*> commands);

// The store of the application's grant flow, where a test answers the
// questions its commands ask.
host::GrantStore& client_grant_store(const shell::AppHandle& app);

// The request's outcome under the application's method table.
boost::asio::awaitable<Result<json::Json>> dispatch_client_request(const json::Json& request,
                                                                   client::PageRoots* roots = nullptr);

}  // namespace vt::test
