#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vt::platform {

namespace {
std::atomic<int> g_write_fd{-1};

extern "C" void on_exit_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) [[maybe_unused]]
    auto n = ::write(fd, &b, 1);
  errno = saved;
}
}  // namespace

SysResult<int> watch_exit_signals() {
  static int read_fd = -1;
  if (read_fd >= 0) return read_fd;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(SysError::last("pipe2"));
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = &on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return std::unexpected(SysError::last("sigaction"));
  }
  read_fd = fds[0];
  return read_fd;
}

bool drain_exit_signals(int fd) {
  unsigned char buf[64];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace vt::platform
