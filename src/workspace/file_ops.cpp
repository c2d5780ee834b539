#include "src/workspace/file_ops.hpp"

namespace vt::app {

boost::asio::awaitable<Result<json::Json>> file_op(std::string method, json::Json, GrantGate) {
  co_return fail("未知指令: " + method);
}

}  // namespace vt::app
