#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vt::platform {

SysResult<void> fill_random(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Large requests may come back short; a signal may interrupt the wait
    // for the pool at boot.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last("getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vt::platform
