#include "platform/confined_read.hpp"

#include "platform/linux/regular_read.hpp"

namespace vt::platform {

SysResult<std::string> read_file_unfollowed(const ConfinedDir& dir, std::string_view rel, std::size_t max_bytes) {
  UniqueFd fd = VT_TRY(dir.open_read(rel));
  return detail::read_open_regular<std::string>(fd.get(), max_bytes, std::string(rel));
}

}  // namespace vt::platform
