#pragma once
// Who listens on a loopback port: whether every TCP socket that accepts
// connections to 127.0.0.1:<port> (bound to 127.0.0.1 or to any address)
// is held open by a process of one process group.
//
// Thread rules: any thread; reads /proc synchronously. Processes of other
// users cannot be examined, so their sockets count as foreign.
#include <cstdint>

#include "runtime/error.hpp"

namespace vt::platform {

enum class ListenerOwner {
  Nobody,  // no such listener
  Group,   // at least one, and each open in a process whose group is `pgid`
  Other,   // at least one open elsewhere (or `pgid` names no group)
};

// Who holds the listeners of `port`. Fails only when the socket table
// cannot be read.
[[nodiscard]] SysResult<ListenerOwner> loopback_listener_owner(std::uint16_t port, int pgid);

}  // namespace vt::platform
