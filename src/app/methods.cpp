#include "src/app/methods.hpp"

#include "src/grants/grant_commands.hpp"
#include "src/link/protocol/workspace_methods.hpp"
#include "src/workspace/exec_ops.hpp"
#include "src/workspace/file_ops.hpp"
#include "src/workspace/vt_history.hpp"

namespace vt::app {

namespace {

namespace asio = boost::asio;
using json::Json;

// A root outside the app folder is asked through the application's grant service.
link::protocol::OutsideRootQuestion outside_root_question(const shell::AppHandle& app) {
  return [service = grants::grant_service(app)](std::string folder) {
    return grants::ask_outside_workspace_root(service, std::move(folder));
  };
}

asio::awaitable<Result<Json>> method_workspace_set(const link::protocol::MethodCall& call) {
  auto set = link::protocol::workspace_set(call.params, outside_root_question(call.app));
  co_return co_await std::move(set);
}

// The grant flow of the application's grant service.
workspace::GrantGate grant_gate(const shell::AppHandle& app) {
  auto service = grants::grant_service(app);
  return workspace::GrantGate{&service->store(), service->env()};
}

// One row per file method, each handing its own name to file_op.
link::protocol::Method file_method(std::string name) {
  return [name = std::move(name)](const link::protocol::MethodCall& call) {
    return workspace::file_op(name, call.params, grant_gate(call.app), call.large);
  };
}

asio::awaitable<Result<Json>> method_exec_run(const link::protocol::MethodCall& call) {
  auto run = workspace::exec_run(call.params, grant_gate(call.app));
  co_return co_await std::move(run);
}

asio::awaitable<Result<Json>> method_history(const link::protocol::MethodCall& call) {
  auto list = workspace::method_file_history(call.params);
  co_return co_await std::move(list);
}

asio::awaitable<Result<Json>> method_restore(const link::protocol::MethodCall& call) {
  auto restore = workspace::method_file_restore(call.params, grant_gate(call.app));
  co_return co_await std::move(restore);
}

asio::awaitable<Result<Json>> method_grant_list(const link::protocol::MethodCall& call) {
  co_return grants::grant_list(call.app, call.params);
}

asio::awaitable<Result<Json>> method_grant_clear(const link::protocol::MethodCall& call) {
  co_return grants::grant_clear(call.app, call.params);
}

asio::awaitable<Result<Json>> method_grant_revoke(const link::protocol::MethodCall& call) {
  co_return grants::grant_revoke(call.app, call.params);
}

link::protocol::MethodTable build_client_methods() {
  link::protocol::MethodTable t;
  t.add("ping", link::protocol::method_ping)
      .add("app.focus", link::protocol::method_app_focus)
      .add("config.get", link::protocol::method_config_get)
      .add("grant.list", method_grant_list)
      .add("grant.clear", method_grant_clear)
      .add("grant.revoke", method_grant_revoke)
      .add("workspace.set", method_workspace_set)
      .add("workspace.list", link::protocol::method_workspace_list)
      .add("exec.run", method_exec_run)
      .add("file.history", method_history)
      .add("file.restore", method_restore);
  for (const char* name : {"file.read", "file.stat", "file.exists", "file.delete", "dir.list", "dir.mkdir"}) {
    t.add(name, file_method(name));
  }
  // A large content is decoded from the message's own bytes.
  t.add("file.write", file_method("file.write"), {"content"});
  return t;
}

}  // namespace

const link::protocol::MethodTable& client_methods() {
  static const link::protocol::MethodTable table = build_client_methods();
  return table;
}

link::protocol::Dispatcher client_dispatcher(shell::AppHandle app) {
  return [app = std::move(app)](const link::protocol::Request& request) {
    return link::protocol::dispatch_request(request, client_methods(), app);
  };
}

}  // namespace vt::app
