#include "src/workspace/exec_host.hpp"

namespace vt::app {

Result<std::uint32_t> start_exec_host() { return fail("sidecar 未初始化"); }
void try_start_exec_host() {}
std::uint32_t stop_exec_host() { return 0; }
std::uint32_t exec_host_pid() { return 0; }

}  // namespace vt::app
