#include "platform/confined_read.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<std::string> read_file_unfollowed(const ConfinedDir&, std::string_view rel, std::size_t) {
  return unsupported::sys("open", std::string(rel));
}

}  // namespace vt::platform
