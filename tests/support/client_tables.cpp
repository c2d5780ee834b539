#include "tests/support/client_tables.hpp"

#include "src/app/dispatch.hpp"
#include "src/app/methods.hpp"
#include "src/client/app_state.hpp"
#include "src/grants/grant_service.hpp"

namespace vt::test {

shell::CommandHandler client_command_handler() { return &app::dispatch_invoke; }

link::protocol::Dispatcher client_dispatcher(shell::AppHandle app) { return app::client_dispatcher(std::move(app)); }

host::GrantStore& client_grant_store(const shell::AppHandle& app) { return grants::grant_service(app)->store(); }

std::unique_ptr<HeadlessApp> client_command_app(std::initializer_list<const char*> commands) {
  shell::ShellContext ctx;
  shell::ResolvedAccess access;
  for (const char* name : commands) access.allowed_commands[name].push_back(local_entry());
  ctx.authority = shell::Authority(std::move(access), {});
  auto app = std::make_unique<HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
    b.manage(std::make_shared<client::AppState>());
    b.invoke_handler(client_command_handler());
    b.setup(open_main_window());
  });
  (void)wait_main_window(*app);
  return app;
}

boost::asio::awaitable<Result<json::Json>> dispatch_client_request(const json::Json& request,
                                                                   client::PageRoots* roots) {
  co_return co_await link::protocol::dispatch_request(request, app::client_methods(), {}, roots);
}

}  // namespace vt::test
