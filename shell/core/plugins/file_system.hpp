#pragma once
// The file-system plugin: file writing only.
//
// Commands (keys "fs.<command>"), each path checked against the call's
// {"path": pattern} scope values after it was made canonical
// (scope_match.hpp), deny first; the file is then opened beneath the folder
// it was judged under, no link followed, so a name swapped for a link
// afterwards fails the call instead of leading it out:
//   open       {path, append?, create?, createNew?, truncate?} -> handle
//              (defaults: create true, truncate unless append)
//   write      {rid, data, close?} -> bytes written; only the window that
//              opened the handle may use it
//   write_file {path, data, append?, create?, createNew?} -> null
// Only regular files are opened: a FIFO, a device or a folder at the path
// is refused at once, and no open waits for a reader.
// `data` is a text (written as its UTF-8 bytes) or a list of byte values.
// Refusal: "forbidden path: {path}" with the path as called. Path patterns
// may begin with "$NAME"; the folders come from the hook given to plugin(),
// asked afresh on every call.
//
// Permissions of the manifest "fs": allow-/deny-open, allow-/deny-write,
// allow-/deny-write-file, and allow-file-writing (every command). No
// default set: pages get file access only through a scoped grant.
#include <cstddef>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"
#include "shell/core/plugins/scope_match.hpp"

namespace vt::shell::plugins::file_system {

inline constexpr std::string_view kName = "fs";

// Handles a page may hold open at once; handles live until closed or the
// process ends, so a page that never closes cannot pile them up.
inline constexpr std::size_t kMaxOpenFiles = 64;

// Blocking-pool threads the commands' file calls hold at once; the rest
// wait without one. A write to a file on a hung file system holds its
// thread for as long as it hangs, and the pool also serves the session's
// own file methods.
inline constexpr std::size_t kFileCommandThreads = 2;

// Its commands' file calls run on the blocking pool of `rt`, at most
// kFileCommandThreads at once.
Plugin plugin(Runtime& rt, PathVarsFn folders);
PermissionManifest manifest();

}  // namespace vt::shell::plugins::file_system
