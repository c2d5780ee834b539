#include "platform/small_file.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<std::string> read_small_file(const std::string& path, std::size_t) { return unsupported::sys("open", path); }

SysResult<UniqueFd> open_regular_file(const std::string& path) { return unsupported::sys("open", path); }

SysResult<void> overwrite_file_in_place(const std::string& path, std::string_view) {
  return unsupported::sys("open", path);
}

}  // namespace vt::platform
