#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vt::platform {

SysResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(SysError::last("open", path.string()));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(SysError::last("flock", path.string()));
  }
  return FileLock(std::move(fd));
}

}  // namespace vt::platform
