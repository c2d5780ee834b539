#include "platform/atomic_file.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view, std::filesystem::perms) {
  return unsupported::sys("write_file_atomic", path.string());
}

SysResult<void> write_file_atomic_with(const std::filesystem::path& path, std::string_view, const AtomicWriteOptions&) {
  return unsupported::sys("write_file_atomic", path.string());
}

SysResult<CreateOutcome> create_file_atomic_once(const std::filesystem::path& path, std::string_view,
                                                 std::filesystem::perms) {
  return unsupported::sys("create_file_atomic_once", path.string());
}

SysResult<void> create_dirs(const std::filesystem::path& dir, std::filesystem::perms) {
  return unsupported::sys("create_dirs", dir.string());
}

std::size_t remove_stale_temporaries(const std::filesystem::path&) { return 0; }

SysResult<void> restrict_dir(const std::filesystem::path& dir, std::filesystem::perms) {
  return unsupported::sys("restrict_dir", dir.string());
}

}  // namespace vt::platform
