#include "src/app/methods.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "src/grants/grant_commands.hpp"
#include "src/link/protocol/workspace_methods.hpp"
#include "src/workspace/exec_ops.hpp"
#include "src/workspace/file_ops.hpp"
#include "src/workspace/vt_history.hpp"

namespace vt::app {

namespace {

namespace asio = boost::asio;
using json::Json;
using link::protocol::MethodCall;

asio::awaitable<Result<Json>> answered(Result<Json> r) { co_return r; }

// A method row from a body over the call: one that returns the awaitable of
// its subsystem's method, or one that answers at once (a value). The
// awaitable is made here, in a plain function, never inside a co_await
// expression of a coroutine: g++ 12 destroys an aggregate or closure
// temporary made there twice (the grant gate, the outside-root question).
template <class Body>
link::protocol::Method method_row(Body body) {
  return [body = std::move(body)](MethodCall& call) -> asio::awaitable<Result<Json>> {
    if constexpr (std::is_same_v<std::invoke_result_t<const Body&, MethodCall&>, asio::awaitable<Result<Json>>>) {
      return body(call);
    } else {
      return answered(Result<Json>(body(call)));
    }
  };
}

// A root outside the app folder is asked through the application's grant service.
link::protocol::OutsideRootQuestion outside_root_question(const shell::AppHandle& app) {
  return [service = grants::grant_service(app)](std::string folder) {
    return grants::ask_outside_workspace_root(service, std::move(folder));
  };
}

// The grant flow of the application's grant service.
workspace::GrantGate grant_gate(const shell::AppHandle& app) {
  auto service = grants::grant_service(app);
  return workspace::GrantGate{&service->store(), service->env()};
}

link::protocol::MethodTable build_client_methods() {
  link::protocol::MethodTable t;
  t.add("ping", link::protocol::method_ping)
      .add("app.focus", link::protocol::method_app_focus)
      .add("config.get", link::protocol::method_config_get)
      .add("grant.list", method_row([](const MethodCall& c) { return grants::grant_list(c.app, c.params); }))
      .add("grant.clear", method_row([](const MethodCall& c) { return grants::grant_clear(c.app, c.params); }))
      .add("grant.revoke", method_row([](const MethodCall& c) { return grants::grant_revoke(c.app, c.params); }))
      .add("workspace.set", method_row([](const MethodCall& c) {
             return link::protocol::workspace_set(c.params, outside_root_question(c.app));
           }))
      .add("workspace.list", link::protocol::method_workspace_list)
      // Its params (a stdin of some MiB) move on to the run, never copied.
      .add("exec.run", method_row([](MethodCall& c) {
             workspace::ExecEnvironment env;
             env.roots = c.roots;
             return workspace::exec_run(std::move(c.params), grant_gate(c.app), env);
           }))
      .add("file.history",
           method_row([](const MethodCall& c) { return workspace::method_file_history(c.params, grant_gate(c.app)); }))
      .add("file.restore", method_row([](const MethodCall& c) {
             return workspace::method_file_restore(c.params, grant_gate(c.app), Runtime::global());
           }));
  for (const workspace::FileMethod& m : workspace::file_methods()) {
    auto body = method_row([&m](const MethodCall& c) {
      return workspace::file_op(m, c.params, grant_gate(c.app), c.large, Runtime::global(), c.reply_room, c.roots);
    });
    if (m.viewed.empty()) {
      t.add(std::string(m.name), std::move(body));
    } else {
      t.add(std::string(m.name), std::move(body), {std::string(m.viewed)});
    }
  }
  return t;
}

}  // namespace

const link::protocol::MethodTable& client_methods() {
  static const link::protocol::MethodTable table = build_client_methods();
  return table;
}

link::protocol::Dispatcher client_dispatcher(shell::AppHandle app) {
  return [app = std::move(app)](link::protocol::Request& request) {
    return link::protocol::dispatch_request(std::move(request), client_methods(), app);
  };
}

}  // namespace vt::app
