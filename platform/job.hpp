#pragma once
// Jobs: processes held, limited and ended together (the Linux form of a job
// object).
//
// A job is a set of process groups. Every child it spawns or is given runs in
// its own session, so its group id is its pid; what those processes start
// stays in the group unless it leaves it, and the job's watcher follows such
// leavers (descendants of its processes in new groups) and adds their
// groups. Orphans come back to the client, which is a child subreaper, and
// the job reaps those of its own by pid. Without a cgroup leaf, a process
// that leaves its group and loses its parent before the watcher has seen it
// is out of reach (a daemon's double fork, for example).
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
// - active processes: spawn refuses (EAGAIN) when the job is at the limit;
//   the watcher kills the newest processes beyond it. This is a polling
//   limit: a burst of forks can overshoot it until the next pass.
// - With a writable cgroup v2 leaf (pids and memory controllers enabled
//   under the client's own cgroup), pids.max and memory.max hold the limits
//   in the kernel, cgroup.kill ends the job, and cpu.stat counts its time.
//   RLIMIT_NPROC is never used: it counts every process of the user.
// - kill-on-close: destroying the Job ends its processes; while the client
//   runs, its groups (and its cgroup leaf) are registered with the job
//   keeper, which ends them if the client dies.
//
// terminate finds the job's processes through /proc, kills every group (and
// the cgroup leaf), and repeats until nothing of the job is left, reaping
// what is the client's own. A group id is only signalled while its leader is
// unreaped or no other process holds that id, so a recycled id is never hit.
//
// Thread rules: a Job may be used from several threads; its watcher runs on
// a thread of its own that ends when the Job is destroyed.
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

class Job {
 public:
  // A job with no limits and no processes.
  static SysResult<Job> create();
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
  // Puts an already started child (and what it has started in its group)
  // into the job. ESRCH when the child has been reaped.
  SysResult<void> assign(const Child& child);
  // Kills every process of the job and reaps those that are the client's
  // children; a Child of the job then reports `exit_code` with SIGKILL.
  SysResult<void> terminate(int exit_code);

  // Processes of the job alive now (zombies not counted).
  std::size_t active_process_count();
  bool uses_cgroup() const;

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
