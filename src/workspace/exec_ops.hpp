#pragma once
// The control plane's exec.run: one allow-listed program, by name only, in
// a working folder of the page's workspace (or one the user allowed), in a
// sandbox job of its own with the rules' limits and a time limit.
//
// Thread rules: runs in the request's task on the async runtime; the grant
// question, the input, the output and the exit are awaited there.
#include <boost/asio/awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/workspace/grant_gate.hpp"

namespace vt::app {

// {"cwd", "exit_code", "stderr", "stdout", "truncated"} or the error text.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> exec_run(json::Json params, GrantGate gate);

}  // namespace vt::app
