#pragma once
// The page commands of the audit log. Sync rows: they run on the main
// thread inside the dispatcher (an append waits at most for one other
// append holding records_lock).
#include "src/client/command_call.hpp"

namespace vt::app {

// vt_audit_append {action, target, result?}: result missing or null is "ok".
[[nodiscard]] Reply cmd_vt_audit_append(const CommandCall& call);
// vt_audit_tail {n?}
[[nodiscard]] Reply cmd_vt_audit_tail(const CommandCall& call);
// vt_audit_verify {}
[[nodiscard]] Reply cmd_vt_audit_verify(const CommandCall& call);

}  // namespace vt::app
