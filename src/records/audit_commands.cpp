#include "src/records/audit_commands.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "src/records/audit.hpp"

namespace vt::records {

using json::Json;

namespace {

// A page's record stays a record, not a way to grow the log.
Result<void> check_length(std::string_view field, std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return {};
  return fail(fmt::format("审计记录的 {} 超过上限（{} 字节）", field, limit));
}

// The record a page's arguments make, or the rejection.
Result<Json> page_record(const client::CommandCall& call) {
  auto action = VT_TRY(call.args.text("action"));
  auto target = VT_TRY(call.args.text("target"));
  auto result = VT_TRY(call.args.optional_text("result"));
  VT_TRY(check_length("action", action, kAuditMaxActionBytes));
  VT_TRY(check_length("target", target, kAuditMaxTargetBytes));
  if (result) VT_TRY(check_length("result", *result, kAuditMaxResultBytes));
  Json record{{"action", std::move(action)}, {"target", std::move(target)}};
  if (result) record["result"] = std::move(*result);
  return record;
}

// Pages' appends, one at a time on the pool.
AsyncMutex& page_appends() {
  static AsyncMutex turns;
  return turns;
}

}  // namespace

// g++ 12 reports this coroutine's frame as freed by a mismatched operator
// delete once it awaits the pool (a false report: the awaitable frame base
// allocates and frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<client::Reply> cmd_vt_audit_append(client::CommandCall call) {
  auto record = page_record(call);
  if (!record) co_return fail(std::move(record.error()));
  AsyncMutex::Guard turn = co_await page_appends().lock();
  std::function<client::Reply()> work = [r = std::move(*record)] { return append_audit_record(r); };
  co_return co_await Runtime::global().run_blocking(std::move(work));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

client::Reply cmd_vt_audit_tail(const client::CommandCall& call) {
  auto n = VT_TRY(call.args.optional_count_u64("n"));
  return audit_tail(n);
}

client::Reply cmd_vt_audit_verify(const client::CommandCall&) { return verify_audit_chain(); }

}  // namespace vt::records
