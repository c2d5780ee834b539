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
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/json_simd.hpp"
#include "shell/core/app.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::link::protocol {

// What a method works on: the request's "params" (any JSON type, null when
// absent), the application handle (empty where no shell runs), and the
// large string members of params its row reads as views (absent from
// params then; see MethodTable::add).
struct MethodCall {
  json::Json params;
  shell::AppHandle app;
  json::LargeStrings large;
  ReplyRoom reply_room;                // the request's, to reserve a large reply before building it
  client::PageRoots* roots = nullptr;  // the pages' roots; null: the process-wide registry
};

// A binary value in the result is sent as its base64 text (reply_frame).
// A method may take what it needs out of its call (params moved on, never
// copied).
using Method = std::function<boost::asio::awaitable<Result<json::Json>>(MethodCall& call)>;

class MethodTable {
 public:
  struct Row {
    Method method;
    std::vector<std::string> viewed;  // the large params members it reads from MethodCall::large
  };

  MethodTable& add(std::string name, Method method);
  // A method that reads the large string members named in `viewed` as
  // views; every other large member is put back into its params first, so
  // a method sees params exactly as sent unless its row says otherwise.
  MethodTable& add(std::string name, Method method, std::vector<std::string> viewed);
  const Row* find(std::string_view name) const;

 private:
  std::map<std::string, Row, std::less<>> methods_;
};

// Runs the method the request names, from `table`, with `app` in its call.
// `table` must outlive the call. The request is taken by value: a caller
// may hand over a temporary (an envelope made into a request) and return
// the task before it runs.
boost::asio::awaitable<Result<json::Json>> dispatch_request(Request request, const MethodTable& table,
                                                            shell::AppHandle app, client::PageRoots* roots = nullptr);

// The methods of the link itself.
boost::asio::awaitable<Result<json::Json>> method_ping(const MethodCall& call);
// Brings the main window to the front (see show_main_window).
boost::asio::awaitable<Result<json::Json>> method_app_focus(const MethodCall& call);

}  // namespace vt::link::protocol
