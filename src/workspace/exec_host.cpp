#include "src/workspace/exec_host.hpp"

namespace vt::app {

// This build starts no exec host, so there is never a process tree to end.
std::uint32_t stop_exec_host() { return 0; }

}  // namespace vt::app
