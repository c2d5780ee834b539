#include "platform/socket_owner.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<bool> loopback_listener_in_group(std::uint16_t, int) { return unsupported::sys("socket table"); }

}  // namespace vt::platform
