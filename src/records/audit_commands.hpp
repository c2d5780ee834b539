#pragma once
// The page commands of the audit log. Sync rows: they run on the main
// thread inside the dispatcher (an append waits at most for one other
// append holding records_lock).
#include "src/client/command_call.hpp"

namespace vt::records {

// vt_audit_append {action, target, result?}: result missing or null is "ok".
[[nodiscard]] client::Reply cmd_vt_audit_append(const client::CommandCall& call);
// vt_audit_tail {n?}
[[nodiscard]] client::Reply cmd_vt_audit_tail(const client::CommandCall& call);
// vt_audit_verify {}
[[nodiscard]] client::Reply cmd_vt_audit_verify(const client::CommandCall& call);

}  // namespace vt::records
