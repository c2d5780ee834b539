#include "selvarn-zph-local-host/src/host/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace vt::host {

SysResult<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(SysError::last("fcntl(F_GETFL)"));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(SysError::last("fcntl(F_SETFL)"));
  return {};
}

SysResult<void> write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                                 std::size_t* written) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  if (written != nullptr) *written = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (written != nullptr) *written += static_cast<std::size_t>(n);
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

namespace {

// Where a full piece ends: before a UTF-8 character its last bytes only
// begin. Bytes that are no UTF-8 at all are cut where they are (the relay
// stops at them anyway).
std::size_t piece_end(std::string_view piece) {
  const std::size_t n = piece.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(piece[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

}  // namespace

std::optional<std::string> LineReader::next() {
  std::string line = std::exchange(carry_, {});
  for (;;) {
    if (line.size() >= kMaxLineBytes) {
      const std::size_t end = piece_end(line);
      carry_ = line.substr(end);
      line.resize(end);
      return line;
    }
    if (pos_ == len_ && !fill()) break;
    const char* start = buf_ + pos_;
    const std::size_t avail = std::min(len_ - pos_, kMaxLineBytes - line.size());
    const void* lf = std::memchr(start, '\n', avail);
    if (lf != nullptr) {
      const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
      line.append(start, take);
      pos_ += take;
      return line;
    }
    line.append(start, avail);
    pos_ += avail;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace vt::host
