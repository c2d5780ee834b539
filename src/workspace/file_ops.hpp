#pragma once
// The control plane's seven file methods inside a page's workspace:
// file.read, file.write, file.stat, file.exists, file.delete, dir.list and
// dir.mkdir. Every target but that of file.exists passes the grant flow
// first; file.exists only checks and never asks. Deleting moves the item to
// the Trash; nothing is deleted for good.
//
// Thread rules: runs in the request's task on the async runtime; the only
// suspension is the grant flow. File-system calls are made in place.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/workspace/grant_gate.hpp"

namespace vt::app {

// `method` is one of the seven names; the reply object or the ready-to-show
// error text.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> file_op(std::string method, json::Json params,
                                                                 GrantGate gate);

}  // namespace vt::app
