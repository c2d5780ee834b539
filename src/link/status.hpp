#pragma once
// The status report for the local start page: connection and pairing cells,
// configuration essentials, product variant, sandbox rules, the last health
// check and the version. Never holds a token's value.
//
// Thread rules: runtime tasks only (it awaits the config lock and the cells).
// Lock order: client_config held throughout, each AppState cell taken and
// released in turn, then the page-root registry and CloudStatus.
#include <boost/asio/awaitable.hpp>

#include "runtime/json.hpp"
#include "src/client/app_state.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/sandbox_rules.hpp"

namespace vt::link {

// The sandbox part of the report.
json::Json sandbox_json(const client::SandboxRules& rules);

// Never fails; changes nothing. `sandbox` is the run's rules; `roots` the
// page roots it reports (the client's: the process-wide registry).
boost::asio::awaitable<json::Json> build_status_report(const client::AppState& state,
                                                       const client::SandboxRules& sandbox,
                                                       const client::PageRoots& roots);

}  // namespace vt::link
