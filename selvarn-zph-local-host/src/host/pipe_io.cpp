#include "selvarn-zph-local-host/src/host/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vt::host {

SysResult<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(SysError::last("fcntl(F_GETFL)"));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(SysError::last("fcntl(F_SETFL)"));
  return {};
}

SysResult<void> write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(SysError::last("write"));
    // A full pipe (or a write that took nothing): wait for room, within the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::unexpected(SysError{"write", ETIMEDOUT, {}});
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A closed reader wakes the poll too; the next write reports it.
    if (r < 0 && errno != EINTR) return std::unexpected(SysError::last("poll"));
  }
  return {};
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

bool LineReader::fill() {
  while (!ended_) {
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;  // the end, a broken pipe or another error
  }
  return false;
}

std::optional<std::string> LineReader::next() {
  std::string line;
  for (;;) {
    if (pos_ == len_ && !fill()) break;
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    if (lf != nullptr) {
      const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
      line.append(start, take);
      pos_ += take;
      return line;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace vt::host
