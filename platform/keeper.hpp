#pragma once
// The job keeper: a small process that outlives the client just long enough
// to end what the system holds for its kill-on-close jobs (the groups that
// hold a job's limits, where the system has them: Linux's cgroup leaves,
// platform/linux/cgroup_leaf.hpp). Processes need no keeper: each child's
// tree ends by itself when the client dies (see process.hpp); such a group
// is only ended and removed by someone who outlives the client.
//
// The keeper holds one end of a socket pair; when the client's end closes
// (the client died in any way, a kill included) or the client sends
// "terminate", it ends every registered group and removes it. It ignores
// interrupt, hang-up and terminate signals and lives in its own session,
// so signals meant for the client's terminal or group do not end it
// first; a process list shows it as "vt-job-keeper".
//
// The client watches its end of the socket from a thread of its own: when
// the keeper dies, it is reaped, a new one is started (at most one start a
// second) and every leaf registered at that moment is registered again.
//
// The keeper is a program of its own, vt-job-keeper, beside the client's
// executable: the client forks and execs it at once, with its end of the
// socket as standard input, so that it maps nothing of the client. When the
// program is missing the client goes on without a keeper (its children
// still get the parent-death signal).
//
// Thread rules: call start_job_keeper early at start-up; other threads may
// already run (libraries start some before main): between the fork and the
// exec the child makes only async-signal-safe calls. Every other function
// may be called from any thread. Registrations made while no keeper runs
// are kept for the next one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/error.hpp"

namespace vt::platform {

// Starts the keeper program found beside the executable and starts
// watching it. Later calls (of either form) return the first outcome; a
// missing or unusable program fails with the step ("access", "execve") and
// its path.
SysResult<void> start_job_keeper();
// The same with the program at `program` (a test's own build of it).
SysResult<void> start_job_keeper_at(const std::filesystem::path& program);

// The keeper running now; nullopt when none does.
std::optional<int> job_keeper_pid();

struct JobKeeperState {
  bool started = false;             // start_job_keeper was called
  std::optional<int> pid;           // the keeper running now
  std::optional<SysError> failure;  // why none runs (a failed start or restart)
  std::uint64_t restarts = 0;       // keepers started after the first one died
};
JobKeeperState job_keeper_state();

struct JobKeeperEvent {
  enum class Kind { Restarted, RestartFailed };
  Kind kind;
  int old_pid = 0;
  int new_pid = 0;                // Restarted
  std::optional<SysError> error;  // RestartFailed
};
using JobKeeperListener = std::function<void(const JobKeeperEvent&)>;
// One listener per process (a later call replaces it), called on the
// watching thread after each restart or failed restart.
void set_job_keeper_listener(JobKeeperListener listener);

// Ends everything registered with the keeper now and forgets it; the keeper
// keeps running.
SysResult<void> keeper_terminate();

}  // namespace vt::platform
