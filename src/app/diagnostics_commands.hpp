#pragma once
// The diagnostics commands over the client's real folders, exec host,
// configuration and clock: the self-check, the repairs and the export.
#include <boost/asio/awaitable.hpp>

#include "src/client/command_call.hpp"

namespace vt::app {

// `diagnose`: the report; never rejects.
boost::asio::awaitable<client::Reply> cmd_diagnose(client::CommandCall call);
// `repair` ("actions": a list of texts): one result per id.
boost::asio::awaitable<client::Reply> cmd_repair(client::CommandCall call);
// `collect_diagnostics`: the sidecar script's verdict.
boost::asio::awaitable<client::Reply> cmd_collect_diagnostics(client::CommandCall call);
// `open_diagnostics_dir`: creates and opens <exec data>/diagnostics.
boost::asio::awaitable<client::Reply> cmd_open_diagnostics_dir(client::CommandCall call);
// `vt_export_diagnostics` ("days": optional count).
[[nodiscard]] client::Reply cmd_vt_export_diagnostics(const client::CommandCall& call);

}  // namespace vt::app
