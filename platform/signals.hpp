#pragma once
// Exit signals (SIGTERM, SIGINT, SIGHUP) as a readable descriptor.
//
// A handler writes one byte per signal to a pipe, so the signal is caught
// whichever thread it lands on (libraries may start threads before main,
// so a blocked signal mask cannot be relied on). Also ignores SIGPIPE
// process-wide: a closed peer is an error value, never a signal. Children
// get default dispositions back before exec (the spawner resets them).
#include "runtime/error.hpp"

namespace vt::platform {

// Installs the handlers once and returns the read end of the pipe.
SysResult<int> watch_exit_signals();

// Reads and discards what the handlers wrote; true when anything was read.
bool drain_exit_signals(int fd);

}  // namespace vt::platform
