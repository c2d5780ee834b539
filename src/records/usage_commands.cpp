#include "src/records/usage_commands.hpp"

#include "src/records/vt_usage.hpp"

namespace vt::records {

client::Reply cmd_vt_usage_record(const client::CommandCall& call) {
  auto kind = VT_TRY(call.args.text("kind"));
  auto name = VT_TRY(call.args.text("name"));
  return record_usage(kind, name);
}

client::Reply cmd_vt_usage_report(const client::CommandCall&) { return build_usage_report(); }

}  // namespace vt::records
