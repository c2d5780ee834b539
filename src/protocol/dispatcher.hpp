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

namespace vt::app::protocol {

// One method: takes the request's "params" (any JSON type, null when absent).
using Method = std::function<boost::asio::awaitable<Result<json::Json>>(const json::Json& params)>;

class MethodTable {
 public:
  MethodTable& add(std::string name, Method method);
  const Method* find(std::string_view name) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// The client's methods. Methods whose services arrive later join this
// table when they are wired in; until then they are unknown.
const MethodTable& client_methods();

boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request, const MethodTable& table);
boost::asio::awaitable<Result<json::Json>> dispatch_request(const json::Json& request);

}  // namespace vt::app::protocol
