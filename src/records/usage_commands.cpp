#include "src/records/usage_commands.hpp"

#include "src/records/vt_usage.hpp"

namespace vt::app {

Reply cmd_vt_usage_record(const CommandCall& call) {
  auto kind = VT_TRY(call.args.text("kind"));
  auto name = VT_TRY(call.args.text("name"));
  return record_usage(kind, name);
}

Reply cmd_vt_usage_report(const CommandCall&) { return build_usage_report(); }

}  // namespace vt::app
