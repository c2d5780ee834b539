#pragma once
// The file history: up to five earlier versions of a file, kept on request
// before it changes, in <data root>/history/<fnv64 of the key>/ with an
// index.json; listing, restoring and statistics; the control-plane methods
// file.history and file.restore and the page commands vt_history_*.
//
// Thread rules: any thread; snapshots of one file are serialised by a lock
// per history folder. Every operation reads the disk afresh.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/client/command_call.hpp"
#include "src/workspace/grant_gate.hpp"
#include "src/workspace/vt_history_store.hpp"

namespace vt::workspace {

// A file's history is kept under its canonical place, as the gate judged
// it (Judged::target): one key never names two places, and two pages' "a.txt"
// are two keys. The file is read and written beneath the folder it was
// judged under, never by its path again. A history kept under a relative
// text (as earlier versions kept it) is no key of any file now: it is never
// listed or restored, only counted by the statistics.

// The SnapshotOutcome object, or the error text. `now` dates the version
// and ages the older ones.
[[nodiscard]] Result<json::Json> snapshot_before_write(const Judged& file,
                                                       WallTime now = std::chrono::system_clock::now());
// {"count", "file", "items", "ok"}; an index that is there but cannot be
// read fails with the text saying so, never as an empty history.
[[nodiscard]] Result<json::Json> history_list(const std::string& key);
// {"bytes", "file", "ok", "restored_from", "saved_at"} or the error text.
[[nodiscard]] Result<json::Json> history_restore(const Judged& file, const std::optional<std::string>& version,
                                                 WallTime now = std::chrono::system_clock::now());
// {"bytes", "dir", "files", "keep_days", "keep_versions"}; never fails.
[[nodiscard]] json::Json history_stats();

// The control-plane methods and the page commands that name a file: its
// path is judged against the page's workspace as the file methods judge it
// (a relative text inside the workspace, anything else through the grant
// question: read for a list or a backup, write for a restore). The page
// commands name their page with "page" (the default page when absent). A
// restore does its file work on `rt`'s blocking pool.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> method_file_history(json::Json params, GrantGate gate);
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> method_file_restore(json::Json params, GrantGate gate,
                                                                             Runtime& rt);
[[nodiscard]] boost::asio::awaitable<client::Reply> cmd_vt_history_list(client::CommandCall call, GrantGate gate);
[[nodiscard]] boost::asio::awaitable<client::Reply> cmd_vt_history_restore(client::CommandCall call, GrantGate gate,
                                                                           Runtime& rt);
[[nodiscard]] boost::asio::awaitable<client::Reply> cmd_vt_history_backup(client::CommandCall call, GrantGate gate);
[[nodiscard]] client::Reply cmd_vt_history_stats(const client::CommandCall& call);

}  // namespace vt::workspace
