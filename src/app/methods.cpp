#include "src/app/methods.hpp"

#include "src/link/protocol/workspace_methods.hpp"

namespace vt::app {

namespace {

protocol::MethodTable build_client_methods() {
  protocol::MethodTable t;
  t.add("ping", protocol::method_ping)
      .add("app.focus", protocol::method_app_focus)
      .add("config.get", protocol::method_config_get)
      .add("workspace.set", protocol::method_workspace_set)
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
