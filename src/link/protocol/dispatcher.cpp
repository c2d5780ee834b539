#include "src/link/protocol/dispatcher.hpp"

#include "src/client/main_window.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::app::protocol {

MethodTable& MethodTable::add(std::string name, Method method) {
  methods_.insert_or_assign(std::move(name), std::move(method));
  return *this;
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request, const MethodTable& table,
                                                            shell::AppHandle app) {
  std::string name = method_of(request);
  const Method* method = table.find(name);
  if (method == nullptr) co_return fail("未知指令: " + name);
  // Filled member by member and passed by reference: g++ 12 mishandles an
  // aggregate initialised from temporaries inside a coroutine (destroyed
  // twice), and one moved into another coroutine's frame.
  MethodCall call;
  call.params = params_of(request);
  call.app = std::move(app);
  co_return co_await (*method)(call);
}

boost::asio::awaitable<Result<json::Json>> method_ping(const MethodCall&) { co_return json::Json{{"pong", true}}; }

boost::asio::awaitable<Result<json::Json>> method_app_focus(const MethodCall& call) {
  co_return co_await show_main_window(call.app);
}

}  // namespace vt::app::protocol
