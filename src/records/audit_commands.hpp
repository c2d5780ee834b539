#pragma once
// The page commands of the audit log. The tail and the verification are
// sync rows (main thread, no lock). An append is a task: its file work runs
// on the blocking pool, off the thread that serves the page, and pages'
// appends take turns there, so a page that loops on it holds one pool
// thread, never the window or the whole pool.
#include <boost/asio/awaitable.hpp>

#include "src/client/command_call.hpp"

namespace vt::records {

// vt_audit_append {action, target, result?}: result missing or null is "ok".
boost::asio::awaitable<client::Reply> cmd_vt_audit_append(client::CommandCall call);
// vt_audit_tail {n?}
[[nodiscard]] client::Reply cmd_vt_audit_tail(const client::CommandCall& call);
// vt_audit_verify {}
[[nodiscard]] client::Reply cmd_vt_audit_verify(const client::CommandCall& call);

}  // namespace vt::records
