#include "platform/file_lock.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  return unsupported::sys("flock", path.string());
}

}  // namespace vt::platform
