#include "src/link/protocol/dispatcher.hpp"

#include "src/client/main_window.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::link::protocol {

MethodTable& MethodTable::add(std::string name, Method method) { return add(std::move(name), std::move(method), {}); }

MethodTable& MethodTable::add(std::string name, Method method, std::vector<std::string> viewed) {
  methods_.insert_or_assign(std::move(name), Row{std::move(method), std::move(viewed)});
  return *this;
}

const MethodTable::Row* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

boost::asio::awaitable<Result<json::Json>> dispatch_request(Request request, const MethodTable& table,
                                                            shell::AppHandle app, client::PageRoots* roots) {
  std::string name = request_method(request.envelope);
  const MethodTable::Row* row = table.find(name);
  if (row == nullptr) co_return fail("未知指令: " + name);
  // Filled member by member and passed by reference: g++ 12 mishandles an
  // aggregate initialised from temporaries inside a coroutine (destroyed
  // twice), and one moved into another coroutine's frame.
  MethodCall call;
  // Moved, not copied: what the request holds is charged once, as read.
  if (auto it = request.envelope.find("params"); it != request.envelope.end()) call.params = std::move(*it);
  call.app = std::move(app);
  call.large = std::move(request.large_params);
  call.reply_room = request.reply_room;
  call.roots = roots;
  if (!call.large.empty()) call.large.restore_into(call.params, row->viewed);
  co_return co_await row->method(call);
}

boost::asio::awaitable<Result<json::Json>> method_ping(const MethodCall&) { co_return json::Json{{"pong", true}}; }

boost::asio::awaitable<Result<json::Json>> method_app_focus(const MethodCall& call) {
  co_return co_await client::show_main_window(call.app);
}

}  // namespace vt::link::protocol
