#pragma once
// The client's own command handler and request dispatcher, for tests of a
// subsystem that drive it through the tables the application assembles.
#include "shell/core/app.hpp"
#include "src/link/protocol/request_task.hpp"

namespace vt::test {

// The application's page-command handler (every row of its table).
shell::CommandHandler client_command_handler();

// The application's control-plane dispatcher, with `app` in every call.
app::protocol::Dispatcher client_dispatcher(shell::AppHandle app = {});

// The request's outcome under the application's method table.
boost::asio::awaitable<Result<json::Json>> dispatch_client_request(const json::Json& request);

}  // namespace vt::test
