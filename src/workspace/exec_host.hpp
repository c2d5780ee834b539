#pragma once
// The exec-host sidecar, as far as start-up and exit use it.
#include <cstdint>

namespace vt::app {

// Ends the exec host's process tree; returns its process id, 0 when none ran.
std::uint32_t stop_exec_host();

}  // namespace vt::app
