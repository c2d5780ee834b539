#pragma once
// Jobs: processes held, limited and ended together (the Linux form of a job
// object).
//
// A job is a set of started children, each with everything it started: its
// reaper's tree (see platform/linux/process_slot.hpp). A process that leaves its
// session, double-forks, or loses its parent stays below the reaper of the
// child it came from, so it is in the job; nothing depends on a watcher
// seeing it in time, and no process group or bare number is ever signalled.
// Processes are found by walking each reaper's tree through pinned pidfds
// and are signalled through those.
//
// How each limit is held:
// - memory: RLIMIT_DATA on every process (set in the child before exec, or
//   with prlimit when a started child is assigned), so allocations beyond it
//   fail; for the job as a whole the watcher sums the processes' writable
//   private memory and, above the limit, kills the largest process, as the
//   cgroup memory controller's out-of-memory kill would.
// - CPU time: RLIMIT_CPU on every process (soft = hard, the kernel kills it),
//   and the watcher ends the whole job once the user time of its processes
//   (live ones and those already reaped) reaches the limit.
// - active processes: spawn refuses (EAGAIN) when the job is at the limit.
//   Where the kernel can refuse a fork beyond it, it does: a spawn whose
//   reaper has a user namespace of its own sets RLIMIT_NPROC on the
//   program, which counts that namespace's tasks alone (threads count as
//   processes there; the reaper is allowed for); a cgroup leaf's pids.max.
//   As the last line, the watcher kills the newest processes beyond the
//   limit: a polling limit, which a burst of forks can overshoot until the
//   next pass where the kernel refuses none (the privileged form without a
//   cgroup leaf, the fallback form). RLIMIT_NPROC is never set in the
//   client's own user namespace: there it counts every process of the
//   user, and root is exempt from it.
// - With a writable cgroup v2 leaf (pids and memory controllers enabled
//   under the client's own cgroup), pids.max and memory.max hold the limits
//   in the kernel, cgroup.kill ends the job, and cpu.stat counts its time.
// - kill-on-close: destroying the Job ends its trees (in the namespace form
//   by killing their reapers, which the kernel follows with the rest of each
//   namespace, without a wait); while the client runs, each reaper of the
//   job is told to end its tree if the client dies (its socket to the client
//   closes then, and a namespace's reaper also has the client's death as its
//   parent-death signal), and the job keeper ends the cgroup leaf.
//
// terminate asks every reaper of the job to end its tree and waits until
// they report that nothing is left; a reaper that does not answer within
// the timings' wait (a fallback reaper a program stopped) is killed, with
// its tree killed through pidfds first, and waited for as long again.
//
// Thread rules: a Job may be used from several threads; its watcher runs on
// a thread of its own that ends when the Job is destroyed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // A job with no limits and no processes, whose children get the
  // namespace form where the system allows it (available_reaper_form).
  static SysResult<Job> create(JobTimings timings = {});
  // The same with the form asked for: Subreaper gives the fallback form
  // whatever the system allows (for tests of it).
  static SysResult<Job> create(JobTimings timings, ReaperForm form);
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Replaces the limits; processes already in the job get the per-process
  // limits too. Fails when the cgroup leaf refuses a limit.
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
  bool uses_cgroup() const;
  // The form the job's spawns get.
  ReaperForm form() const;
  // Passes the watcher has made (each enforcing the limits once).
  std::uint64_t watcher_passes() const;

 private:
  struct Core;
  explicit Job(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

// A cgroup v2 leaf for one job, made under the client's own cgroup.
class CgroupLeaf {
 public:
  // None unless the client's cgroup is writable and passes the pids and
  // memory controllers on to its children.
  static std::optional<CgroupLeaf> create();
  ~CgroupLeaf();  // removes the leaf once it is empty
  CgroupLeaf(CgroupLeaf&& o) noexcept;
  CgroupLeaf& operator=(CgroupLeaf&&) = delete;
  CgroupLeaf(const CgroupLeaf&) = delete;

  const std::string& dir() const { return dir_; }
  bool has_kill() const { return has_kill_; }

  SysResult<void> set_pids_max(std::optional<std::uint32_t> n);
  SysResult<void> set_memory_max(std::optional<std::uint64_t> bytes);
  SysResult<void> add(int pid);
  SysResult<void> kill_all();
  std::vector<int> pids() const;
  // User CPU time of every process that ever ran in the leaf.
  std::optional<std::uint64_t> user_usec() const;

 private:
  CgroupLeaf(std::string dir, bool has_kill) : dir_(std::move(dir)), has_kill_(has_kill) {}
  std::string dir_;
  bool has_kill_ = false;
};

// Whether jobs can use cgroup leaves on this system (tries one).
bool cgroup_jobs_available();

}  // namespace vt::platform
