#include "platform/fd.hpp"

#include <cerrno>

namespace vt::platform {

// No service here hands out a descriptor: there is nothing to close.
void UniqueFd::reset(int fd) { fd_ = fd; }

bool write_all(int, std::string_view) {
  errno = ENOSYS;
  return false;
}

}  // namespace vt::platform
