#include "platform/socket_owner.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<ListenerOwner> loopback_listener_owner(std::uint16_t, int) { return unsupported::sys("socket table"); }

}  // namespace vt::platform
