#include "src/app/methods.hpp"

#include "src/grants/grant_commands.hpp"
#include "src/link/protocol/workspace_methods.hpp"

namespace vt::app {

namespace {

namespace asio = boost::asio;
using json::Json;

// A root outside the app folder is asked through the application's grant service.
protocol::OutsideRootQuestion outside_root_question(const shell::AppHandle& app) {
  return [service = grant_service(app)](std::string folder) {
    return ask_outside_workspace_root(service, std::move(folder));
  };
}

asio::awaitable<Result<Json>> method_workspace_set(const protocol::MethodCall& call) {
  auto set = protocol::workspace_set(call.params, outside_root_question(call.app));
  co_return co_await std::move(set);
}

asio::awaitable<Result<Json>> method_grant_list(const protocol::MethodCall& call) {
  co_return grant_list(call.app, call.params);
}

asio::awaitable<Result<Json>> method_grant_clear(const protocol::MethodCall& call) {
  co_return grant_clear(call.app, call.params);
}

asio::awaitable<Result<Json>> method_grant_revoke(const protocol::MethodCall& call) {
  co_return grant_revoke(call.app, call.params);
}

protocol::MethodTable build_client_methods() {
  protocol::MethodTable t;
  t.add("ping", protocol::method_ping)
      .add("app.focus", protocol::method_app_focus)
      .add("config.get", protocol::method_config_get)
      .add("grant.list", method_grant_list)
      .add("grant.clear", method_grant_clear)
      .add("grant.revoke", method_grant_revoke)
      .add("workspace.set", method_workspace_set)
      .add("workspace.list", protocol::method_workspace_list);
  return t;
}

}  // namespace

const protocol::MethodTable& client_methods() {
  static const protocol::MethodTable table = build_client_methods();
  return table;
}

protocol::Dispatcher client_dispatcher(shell::AppHandle app) {
  return [app = std::move(app)](const json::Json& request) {
    return protocol::dispatch_request(request, client_methods(), app);
  };
}

}  // namespace vt::app
