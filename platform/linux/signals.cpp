#include "platform/signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>

namespace vt::platform {

SysResult<int> block_exit_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return std::unexpected(SysError::last("pthread_sigmask"));
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return std::unexpected(SysError::last("signalfd"));
  return fd;
}

}  // namespace vt::platform
