#pragma once
// The file history: up to five earlier versions of a file, kept on request
// before it changes, in <data root>/history/<fnv64 of the key>/ with an
// index.json; listing, restoring and statistics; the control-plane methods
// file.history and file.restore and the page commands vt_history_*.
//
// Thread rules: any thread; snapshots of one file are serialised by a lock
// per history folder. Every operation reads the disk afresh.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/client/command_call.hpp"
#include "src/workspace/grant_gate.hpp"
#include "src/workspace/vt_history_store.hpp"

namespace vt::workspace {

// The SnapshotOutcome object, or the error text. `now` dates the version
// and ages the older ones (the system clock unless a test says otherwise).
[[nodiscard]] Result<json::Json> snapshot_before_write(const std::string& path);
[[nodiscard]] Result<json::Json> snapshot_before_write(const std::string& path, WallTime now);
// {"count", "file", "items", "ok"}; never fails.
[[nodiscard]] json::Json history_list(const std::string& path);
// {"bytes", "file", "ok", "restored_from", "saved_at"} or the error text.
[[nodiscard]] Result<json::Json> history_restore(const std::string& path, const std::optional<std::string>& version);
[[nodiscard]] Result<json::Json> history_restore(const std::string& path, const std::optional<std::string>& version,
                                                 WallTime now);
// {"bytes", "dir", "files", "keep_days", "keep_versions"}; never fails.
[[nodiscard]] json::Json history_stats();

// The control-plane methods. file.restore writes to the target the grant
// flow resolves against the page's workspace; the history key stays the
// path text as sent.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> method_file_history(json::Json params);
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> method_file_restore(json::Json params, GrantGate gate);

// The page commands.
[[nodiscard]] client::Reply cmd_vt_history_list(const client::CommandCall& call);
[[nodiscard]] client::Reply cmd_vt_history_restore(const client::CommandCall& call);
[[nodiscard]] client::Reply cmd_vt_history_stats(const client::CommandCall& call);
[[nodiscard]] client::Reply cmd_vt_history_backup(const client::CommandCall& call);

}  // namespace vt::workspace
