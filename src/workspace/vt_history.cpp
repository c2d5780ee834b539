#include "src/workspace/vt_history.hpp"

namespace vt::app {

Result<json::Json> snapshot_before_write(const std::string&) { return fail("未实现"); }
json::Json history_list(const std::string&) { return json::Json::object(); }
Result<json::Json> history_restore(const std::string&, const std::optional<std::string>&) { return fail("未实现"); }
json::Json history_stats() { return json::Json::object(); }
boost::asio::awaitable<Result<json::Json>> method_file_history(json::Json) { co_return fail("未知指令: file.history"); }
boost::asio::awaitable<Result<json::Json>> method_file_restore(json::Json, GrantGate) {
  co_return fail("未知指令: file.restore");
}
Reply cmd_vt_history_list(const CommandCall&) { return fail("未实现"); }
Reply cmd_vt_history_restore(const CommandCall&) { return fail("未实现"); }
Reply cmd_vt_history_stats(const CommandCall&) { return fail("未实现"); }
Reply cmd_vt_history_backup(const CommandCall&) { return fail("未实现"); }

}  // namespace vt::app
