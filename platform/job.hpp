#pragma once
// Jobs: processes held, limited and ended together.
//
// A job is a set of started children, each with everything it started (its
// tree, see process.hpp). A process that leaves its session, double-forks,
// or loses its parent stays in the tree of the child it came from, so it
// is in the job; nothing depends on a watcher seeing it in time, and no
// process group or bare number is ever signalled. How a backend holds the
// trees and each limit is its own (Linux: the top of platform/linux/job.cpp).
//
// Limits (JobLimits) hold for every process of the job and for the job as
// a whole:
// - memory: each process's allocations beyond the limit fail; above the
//   limit for the job together, its largest process is killed.
// - CPU time: a process is killed at the limit, and the whole job is ended
//   once the time of its processes (live and ended) reaches it.
// - active processes: spawn refuses (EAGAIN) when the job is at the limit;
//   a start beyond it inside the job is refused where the system can count
//   the job alone (limits_held_by_system, and the sealed form where the
//   client is not privileged), and otherwise the newest processes beyond
//   it are killed by the watcher: a burst of starts can overshoot until
//   its next pass.
// - kill-on-close: destroying the Job ends its trees; while the client
//   runs, each tree of the job is ended if the client dies, and the job
//   keeper (keeper.hpp) ends what the system holds for the job.
//
// terminate ends every tree of the job and waits until nothing is left; a
// tree that does not end within the timings' wait (its holder stopped by a
// program) is killed process by process and waited for as long again.
//
// Thread rules: a Job may be used from several threads; its watcher runs on
// a thread of its own that ends when the Job is destroyed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/process.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

struct JobLimits {
  std::optional<std::uint64_t> cpu_secs;          // user CPU time of the whole job
  std::optional<std::uint32_t> active_processes;  // most processes alive at once
  std::optional<std::uint64_t> memory_bytes;      // each process, and the job together
  bool kill_on_close = false;
  bool operator==(const JobLimits&) const = default;
};

// The watcher's timings.
struct JobTimings {
  // Processes beyond an active-process limit live at most about this long.
  std::chrono::milliseconds process_limit_tick{20};
  // CPU and memory totals: limits of seconds and MiB need no finer check.
  std::chrono::milliseconds totals_tick{100};
  // Without limits: dropping children whose trees have ended.
  std::chrono::milliseconds idle_tick{250};
  // SIGKILLed processes die within milliseconds; one stuck in the kernel may
  // take longer, and terminate then reports ETIMEDOUT.
  std::chrono::milliseconds terminate_wait{2000};
};

class Job {
 public:
  // A job with no limits and no processes, whose children get the sealed
  // form where the system allows it (available_tree_form).
  static SysResult<Job> create(JobTimings timings = {});
  // The same with the form asked for: Shared gives the fallback form
  // whatever the system allows (for tests of it).
  static SysResult<Job> create(JobTimings timings, TreeForm form);
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Replaces the limits; processes already in the job get the per-process
  // limits too. Fails when the system refuses a limit.
  SysResult<void> set_limits(const JobLimits& limits);
  JobLimits limits() const;

  // Starts `desc` inside the job: the job's limits are set in the child
  // before exec (the lower one wins where `desc` has its own), and the child
  // joins the job before it may exec.
  SysResult<Child> spawn(SpawnSpec desc);
  // Puts an already started child, with everything it has started, into
  // the job. ESRCH when the child has been reaped.
  SysResult<void> assign(const Child& child);
  // Kills every process of the job and waits until each tree is empty (its
  // processes reaped); a Child of the job then reports `exit_code` with
  // SIGKILL. ETIMEDOUT when a tree did not end within the timings' wait.
  SysResult<void> terminate(int exit_code);

  // Processes of the job alive now (zombies not counted).
  std::size_t active_process_count();
  // Whether the system itself holds the job's limits (refuses a start past
  // the process limit and an allocation past the memory limit, counts its
  // CPU time, ends it whole) rather than the watcher.
  bool limits_held_by_system() const;
  // The form the job's spawns get.
  TreeForm form() const;
  // Passes the watcher has made (each enforcing the limits once).
  std::uint64_t watcher_passes() const;

 private:
  struct Core;
  explicit Job(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

// Whether jobs made now get limits the system holds (Job::
// limits_held_by_system); tries once.
bool job_limits_held_by_system();

}  // namespace vt::platform
