#include "src/protocol/dispatcher.hpp"

#include "src/lib/main_window.hpp"
#include "src/protocol/envelope.hpp"
#include "src/protocol/workspace_methods.hpp"

namespace vt::app::protocol {

namespace {

boost::asio::awaitable<Result<json::Json>> method_ping(const json::Json&) { co_return json::Json{{"pong", true}}; }

boost::asio::awaitable<Result<json::Json>> method_app_focus(const json::Json&) { co_return co_await show_main_window(); }

boost::asio::awaitable<Result<json::Json>> method_config_get(const json::Json&) { co_return config_get(); }

boost::asio::awaitable<Result<json::Json>> method_workspace_list(const json::Json&) { co_return workspace_list(); }

boost::asio::awaitable<Result<json::Json>> method_workspace_set(const json::Json& params) {
  co_return co_await workspace_set(params);
}

MethodTable build_client_methods() {
  MethodTable t;
  t.add("ping", method_ping)
      .add("app.focus", method_app_focus)
      .add("config.get", method_config_get)
      .add("workspace.set", method_workspace_set)
      .add("workspace.list", method_workspace_list);
  return t;
}

}  // namespace

MethodTable& MethodTable::add(std::string name, Method method) {
  methods_.insert_or_assign(std::move(name), std::move(method));
  return *this;
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

const MethodTable& client_methods() {
  static const MethodTable table = build_client_methods();
  return table;
}

boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request, const MethodTable& table) {
  std::string name = method_of(request);
  const Method* method = table.find(name);
  if (method == nullptr) co_return fail("未知指令: " + name);
  co_return co_await (*method)(params_of(request));
}

boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request) {
  co_return co_await dispatch_request(request, client_methods());
}

}  // namespace vt::app::protocol
