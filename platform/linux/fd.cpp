#include "platform/fd.hpp"

#include <unistd.h>

namespace vt::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vt::platform
