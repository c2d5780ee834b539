#pragma once
// The control plane's file methods inside a page's workspace:
// file.read, file.write, file.stat, file.exists, file.delete, dir.list and
// dir.mkdir. Every target but that of file.exists passes the grant flow
// first; file.exists only checks and never asks. Deleting moves the item to
// the Trash; nothing is deleted for good.
//
// Once the grant flow has judged a target, the method acts beneath the
// folder it was judged under, held open: a folder swapped for a link in
// between makes the method fail rather than lead out. Reads take regular
// files only: a FIFO, a device or a folder is refused before a byte is
// read, so no read blocks or runs without end. A write replaces the file
// whole, so concurrent writes of one file leave one of them complete. A
// recursive listing enters each folder once and never a link that leads
// out of the listed folder, and stops with an error past a bound on
// entries or on the bytes of their names (dir_listing.hpp). Names in
// listings are the entries' paths relative to the listed folder,
// "/"-separated, made valid UTF-8.
//
// Thread rules: runs in the request's task on the async runtime; it waits
// on the grant flow and on the blocking pool, where the file-system calls
// and large decodes are made.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/trash.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/json_simd.hpp"
#include "runtime/runtime.hpp"
#include "src/workspace/grant_gate.hpp"

namespace vt::workspace {

inline constexpr std::string_view kFileOpsTarget = "quillon_client_lib::file_ops";

struct FileCall;

// One file method: everything its control-plane row needs. `needs_path`:
// a params "path" text is required before the body runs ("缺少 path 参数").
// `viewed` names the large params member the body reads as a view (none
// when empty). The body runs after the page's root and the path are
// checked; it judges its target for `op` itself.
struct FileMethod {
  std::string_view name;
  host::GrantOp op;
  bool needs_path;
  std::string_view viewed;
  boost::asio::awaitable<Result<json::Json>> (*body)(const FileCall& call);
};

// The table's rows, one per method.
[[nodiscard]] std::span<const FileMethod> file_methods();

// Runs `method` on `params`: the reply object or the ready-to-show error
// text. file.read's "content" is the file's base64, encoded as the file is
// read, with room for the reply frame to be written around it in place. `large` may hold params members read
// as views into the request's message (file.write's "content"); a member
// not there is taken from `params`. File-system work and large decodes run
// on `rt`'s blocking pool. A read first waits for `reply_room` (when set)
// to hold its reply's size, so reads beyond the connection's bound take
// turns instead of holding their replies at once; it then reads no more
// than the size it measured (a file grown meanwhile fails). A listing is
// measured first and waits for the room its reply takes in the same way,
// once, before it is built.
using ReplyRoom = std::function<boost::asio::awaitable<void>(std::size_t bytes)>;
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> file_op(const FileMethod& method, json::Json params,
                                                                 GrantGate gate, json::LargeStrings large, Runtime& rt,
                                                                 ReplyRoom reply_room = {},
                                                                 client::PageRoots* roots = nullptr);
// The same by name; a name that is no row's answers "未知指令: {}" (after
// the page's root is checked, as for a row).
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> file_op(std::string method, json::Json params, GrantGate gate,
                                                                 json::LargeStrings large, Runtime& rt);

// Moves a judged target to the Trash and logs the move; the error is the
// ready-to-show text. The item is moved from the descriptor of the folder
// that holds it, never by its path again. `path` is the judged
// target's canonical text (the record's Path and the name in texts).
[[nodiscard]] Status delete_to_recycle_bin(const JudgedTarget& judged, std::string_view path);

// The ready-to-show text of a refused or failed move of `path`.
[[nodiscard]] std::string trash_refusal_text(std::string_view path, const platform::TrashError& e);

}  // namespace vt::workspace
