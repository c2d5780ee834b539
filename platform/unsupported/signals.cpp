#include "platform/signals.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<int> watch_exit_signals() { return unsupported::sys("exit signals"); }

bool drain_exit_signals(int) { return false; }

}  // namespace vt::platform
