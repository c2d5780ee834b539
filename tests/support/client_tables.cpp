#include "tests/support/client_tables.hpp"

#include "src/app/dispatch.hpp"
#include "src/app/methods.hpp"

namespace vt::test {

shell::CommandHandler client_command_handler() { return &app::dispatch_invoke; }

app::protocol::Dispatcher client_dispatcher(shell::AppHandle app) { return app::client_dispatcher(std::move(app)); }

boost::asio::awaitable<Result<json::Json>> dispatch_client_request(const json::Json& request) {
  co_return co_await app::protocol::dispatch_request(request, app::client_methods(), {});
}

}  // namespace vt::test
