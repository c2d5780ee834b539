#pragma once
// The page commands of the usage counters. Sync rows: they run on the main
// thread inside the dispatcher (a count waits at most for one audit append
// or count holding records_lock).
#include "src/client/command_call.hpp"

namespace vt::records {

// vt_usage_record {kind, name}
[[nodiscard]] client::Reply cmd_vt_usage_record(const client::CommandCall& call);
// vt_usage_report {}
[[nodiscard]] client::Reply cmd_vt_usage_report(const client::CommandCall& call);

}  // namespace vt::records
