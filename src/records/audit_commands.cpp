#include "src/records/audit_commands.hpp"

#include "src/records/audit.hpp"

namespace vt::app {

using json::Json;

Reply cmd_vt_audit_append(const CommandCall& call) {
  auto action = VT_TRY(call.args.text("action"));
  auto target = VT_TRY(call.args.text("target"));
  auto result = VT_TRY(call.args.optional_text("result"));
  Json record{{"action", std::move(action)}, {"target", std::move(target)}};
  if (result) record["result"] = std::move(*result);
  return append_audit_record(record);
}

Reply cmd_vt_audit_tail(const CommandCall& call) {
  auto n = VT_TRY(call.args.optional_count_u64("n"));
  return audit_tail(n);
}

Reply cmd_vt_audit_verify(const CommandCall&) { return verify_audit_chain(); }

}  // namespace vt::app
