#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vt::platform {

namespace {

SysResult<UniqueFd> locked(UniqueFd fd, const std::string& label) {
  if (!fd) return std::unexpected(SysError::last("open", label));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(SysError::last("flock", label));
  }
  return fd;
}

}  // namespace

SysResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  UniqueFd fd =
      VT_TRY(locked(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600)), path.string()));
  return FileLock(std::move(fd));
}

SysResult<FileLock> FileLock::exclusive(const ConfinedDir& dir, const std::string& name) {
  UniqueFd fd =
      VT_TRY(locked(UniqueFd(::openat(dir.native(), name.c_str(),
                                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600)),
                    name));
  return FileLock(std::move(fd));
}

}  // namespace vt::platform
