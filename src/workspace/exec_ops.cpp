#include "src/workspace/exec_ops.hpp"

namespace vt::app {

boost::asio::awaitable<Result<json::Json>> exec_run(json::Json, GrantGate) { co_return fail("未知指令: exec.run"); }

}  // namespace vt::app
