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

// True when at least one such listener exists and each one is open in a
// process whose group is `pgid`; false when none listens or one belongs
// elsewhere. Fails only when the socket table cannot be read.
[[nodiscard]] SysResult<bool> loopback_listener_in_group(std::uint16_t port, int pgid);

}  // namespace vt::platform
