#pragma once
// The diagnostics commands over the client's real folders, exec host,
// configuration and clock: the self-check, the repairs and the export.
#include <boost/asio/awaitable.hpp>

#include "src/client/command_call.hpp"

namespace vt::app {

// `diagnose`: the report; never rejects.
boost::asio::awaitable<Reply> cmd_diagnose(CommandCall call);
// `repair` ("actions": a list of texts): one result per id.
boost::asio::awaitable<Reply> cmd_repair(CommandCall call);
// `collect_diagnostics`: the sidecar script's verdict.
boost::asio::awaitable<Reply> cmd_collect_diagnostics(CommandCall call);
// `open_diagnostics_dir`: creates and opens <exec data>/diagnostics.
boost::asio::awaitable<Reply> cmd_open_diagnostics_dir(CommandCall call);
// `vt_export_diagnostics` ("days": optional count).
[[nodiscard]] Reply cmd_vt_export_diagnostics(const CommandCall& call);

}  // namespace vt::app
