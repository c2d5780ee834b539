#pragma once
// Exit signals as a readable descriptor. Call before any thread exists: the
// signal mask is inherited by every thread created afterwards.
#include "runtime/error.hpp"

namespace vt::platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and returns a
// signalfd that becomes readable when one arrives. Also ignores SIGPIPE
// process-wide (a closed peer is an error value, never a signal).
SysResult<int> block_exit_signals();

}  // namespace vt::platform
