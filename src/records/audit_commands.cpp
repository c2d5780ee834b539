#include "src/records/audit_commands.hpp"

#include <fmt/format.h>

#include "src/records/audit.hpp"

namespace vt::records {

using json::Json;

namespace {

// A page's record stays a record, not a way to grow the log.
Result<void> check_length(std::string_view field, std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return {};
  return fail(fmt::format("审计记录的 {} 超过上限（{} 字节）", field, limit));
}

}  // namespace

client::Reply cmd_vt_audit_append(const client::CommandCall& call) {
  auto action = VT_TRY(call.args.text("action"));
  auto target = VT_TRY(call.args.text("target"));
  auto result = VT_TRY(call.args.optional_text("result"));
  VT_TRY(check_length("action", action, kAuditMaxActionBytes));
  VT_TRY(check_length("target", target, kAuditMaxTargetBytes));
  if (result) VT_TRY(check_length("result", *result, kAuditMaxResultBytes));
  Json record{{"action", std::move(action)}, {"target", std::move(target)}};
  if (result) record["result"] = std::move(*result);
  return append_audit_record(record);
}

client::Reply cmd_vt_audit_tail(const client::CommandCall& call) {
  auto n = VT_TRY(call.args.optional_count_u64("n"));
  return audit_tail(n);
}

client::Reply cmd_vt_audit_verify(const client::CommandCall&) { return verify_audit_chain(); }

}  // namespace vt::records
