#pragma once
// The process table as /proc shows it, by the numbers of the client's own
// PID namespace, and processes held by pidfds.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';                    // 'Z' for a zombie
  std::uint64_t start_time = 0;        // clock ticks after boot
  std::uint64_t user_ticks = 0;        // own user time
  std::uint64_t child_user_ticks = 0;  // user time of reaped descendants
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessInfo> read_process(int pid);

// A process of a tree, held by a pidfd so that a signal can only reach it.
struct PinnedProcess {
  ProcessInfo info;
  UniqueFd pidfd;
  // SIGKILL through the pidfd: reaches this process or, once it is gone,
  // nothing.
  SysResult<void> kill() const;
  // Still unreaped (a zombie counts): its number is still its own.
  bool held() const;
};

// The processes below `root`, each pinned by a pidfd and seen as the child
// of a process that was itself pinned at that moment. `root` must be held by
// the caller (its own unreaped child, such as a reaper), so that its number
// cannot change hands during the walk. Zombies are included.
std::vector<PinnedProcess> pinned_descendants(int root);
// The children of every thread of `pid` (each thread parents the processes
// it forked).
std::vector<int> child_pids(int pid);
// Writable private memory of `pid` (VmData, what RLIMIT_DATA bounds).
std::optional<std::uint64_t> process_data_bytes(int pid);
std::uint64_t clock_ticks_per_second();

}  // namespace vt::platform
