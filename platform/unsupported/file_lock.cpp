#include "platform/file_lock.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  return unsupported::sys("flock", path.string());
}

SysResult<FileLock> FileLock::exclusive(const ConfinedDir&, const std::string& name) {
  return unsupported::sys("flock", name);
}

}  // namespace vt::platform
