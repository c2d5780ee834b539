#pragma once
// The exec host: the sidecar's python running launch_exec_host.py, started
// once at launch with a fresh private token (environment VT_EXEC_TOKEN and
// the 0600 file "exec_host.token" in the exec data folder), held in the
// shell job so it cannot outlive the client, and ended with its whole tree
// on exit or repair.
//
// Thread rules: any thread. start and stop may overlap; the recorded host
// is exchanged atomically, and a stop ends only the tree of the host it
// took, never a process id that may have been reused.
#include <cstdint>
#include <string>

#include "runtime/error.hpp"

namespace vt::app {

// The new host's process id, or "sidecar 未初始化", "创建数据目录失败: {}",
// "启动失败: {}". Returns once the process exists.
[[nodiscard]] Result<std::uint32_t> start_exec_host();
// start_exec_host with its failure logged.
void try_start_exec_host();
// Ends the recorded host's tree; its process id, or 0 when none was
// recorded. Returns once the tree has ended.
std::uint32_t stop_exec_host();
// The process id of the host started last (0: none, or stopped).
[[nodiscard]] std::uint32_t exec_host_pid();

}  // namespace vt::app
