#pragma once
// The request dispatcher: picks the operation by the exact method name
// (byte for byte, case-sensitive) and yields its value or error text
// unchanged. A name missing from the table is answered "未知指令: {}".
//
// Thread rules: the table is built once and only read afterwards; calls
// run side by side in their request tasks.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"

namespace vt::app::protocol {

// What a method works on: the request's "params" (any JSON type, null when
// absent) and the application handle (empty where no shell runs).
struct MethodCall {
  json::Json params;
  shell::AppHandle app;
};

using Method = std::function<boost::asio::awaitable<Result<json::Json>>(const MethodCall& call)>;

class MethodTable {
 public:
  MethodTable& add(std::string name, Method method);
  const Method* find(std::string_view name) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Runs the method the request names, from `table`, with `app` in its call.
// `table` must outlive the call.
boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request, const MethodTable& table,
                                                            shell::AppHandle app);

// The methods of the link itself.
boost::asio::awaitable<Result<json::Json>> method_ping(const MethodCall& call);
// Brings the main window to the front (see show_main_window).
boost::asio::awaitable<Result<json::Json>> method_app_focus(const MethodCall& call);

}  // namespace vt::app::protocol
