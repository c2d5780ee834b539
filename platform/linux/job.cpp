// Jobs as sets of reaper trees, watched through /proc: the Linux form of
// platform/job.hpp.
//
// A job is a set of started children, each with everything it started: its
// reaper's tree (see process_slot.hpp). A process that leaves its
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
#include "platform/job.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "platform/keeper.hpp"
#include "platform/linux/cgroup_leaf.hpp"
#include "platform/linux/process_slot.hpp"
#include "platform/linux/process_table.hpp"

namespace vt::platform {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The lower of `want` and the target's hard limit.
rlimit capped(const rlimit& current, std::uint64_t want) {
  rlim_t v = want >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(want);
  if (current.rlim_max != RLIM_INFINITY && v > current.rlim_max) v = current.rlim_max;
  return rlimit{v, v};
}

SysResult<void> prlimit_one(int pid, __rlimit_resource resource, std::uint64_t want) {
  rlimit cur{};
  if (::prlimit(pid, resource, nullptr, &cur) != 0) {
    return std::unexpected(SysError::last("prlimit"));
  }
  rlimit next = capped(cur, want);
  if (::prlimit(pid, resource, &next, nullptr) != 0) {
    return std::unexpected(SysError::last("prlimit"));
  }
  return {};
}

std::optional<std::uint64_t> lower(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The job's processes at one moment.
struct Snapshot {
  std::vector<PinnedProcess> procs;  // zombies included
  std::uint64_t reaped_ticks = 0;    // user time of what the reapers have reaped
  // Programs that have not reached their exec yet: they share their
  // reaper's copy of the client's memory, which is not theirs to count.
  std::vector<int> awaiting_exec;
};

}  // namespace

struct Job::Core {
  Core(JobTimings t, TreeForm f) : timings(t), form(f) {}

  const JobTimings timings;
  const TreeForm form;
  mutable std::mutex mu;
  std::condition_variable_any wake;
  bool poked = false;
  JobLimits limits;
  std::vector<std::shared_ptr<ProcessSlot>> members;
  std::uint64_t retired_ticks = 0;  // user time of members dropped once their trees ended
  std::optional<CgroupLeaf> cgroup;
  std::atomic<std::uint64_t> passes{0};
  std::jthread watcher;

  ~Core() {
    watcher.request_stop();
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    std::lock_guard lk(mu);
    if (limits.kill_on_close) {
      // The first process of a namespace takes every other one with it, and
      // nothing inside can hold it: killing it is the end, without a wait
      // (the spawner thread reaps it). A fallback reaper is asked and waited for.
      const bool all_namespaced =
          std::all_of(members.begin(), members.end(), [](const auto& m) { return m->form() == TreeForm::Sealed; });
      if (all_namespaced) {
        for (const auto& m : members) m->kill_reaper_now();
      } else {
        (void)terminate_locked(std::nullopt);
      }
      for (const auto& m : members) (void)m->hold_kill_on_close(false);
      if (cgroup) (void)keeper_unregister_cgroup(cgroup->dir());
    }
  }

  void run(const std::stop_token& st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      auto woken = [&] { return std::exchange(poked, false); };
      if (auto every = interval_locked()) {
        wake.wait_for(lk, st, *every, woken);
      } else {
        wake.wait(lk, st, woken);
      }
      if (st.stop_requested()) break;
      tick_locked();
      passes.fetch_add(1, std::memory_order_release);
    }
  }

  void poke_locked() {
    poked = true;
    wake.notify_all();
  }

  // Nothing to watch without members: the next one pokes the watcher.
  std::optional<std::chrono::milliseconds> interval_locked() const {
    if (members.empty()) return std::nullopt;
    if (limits.active_processes && !cgroup) return timings.process_limit_tick;
    if (limits.cpu_secs || limits.memory_bytes) return timings.totals_tick;
    return timings.idle_tick;
  }

  void add_member_locked(const std::shared_ptr<ProcessSlot>& slot) {
    members.push_back(slot);
    if (limits.kill_on_close) (void)slot->hold_kill_on_close(true);
    poke_locked();
  }

  bool is_member_locked(const ProcessSlot* slot) const {
    return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.get() == slot; });
  }

  // Every process of the job now. Each reaper's reaped time is read before
  // its tree: a process reaped in between is missed for one pass rather
  // than counted twice. Members whose program has been reaped and whose tree
  // is empty are dropped: nothing can be added to such a tree.
  Snapshot snapshot_locked() {
    Snapshot s;
    std::erase_if(members, [&](const std::shared_ptr<ProcessSlot>& m) {
      std::uint64_t reaped = m->reaped_user_ticks();
      bool ended = m->reaped();
      auto tree = m->tree();
      if (ended && tree.empty()) {
        retired_ticks += reaped;
        if (limits.kill_on_close) (void)m->hold_kill_on_close(false);
        return true;
      }
      s.reaped_ticks += reaped;
      if (!m->exec_done()) s.awaiting_exec.push_back(m->pid());
      for (auto& p : tree) s.procs.push_back(std::move(p));
      return false;
    });
    return s;
  }

  std::size_t live_count_locked() {
    auto s = snapshot_locked();
    return static_cast<std::size_t>(
        std::count_if(s.procs.begin(), s.procs.end(), [](const PinnedProcess& p) { return !p.info.zombie(); }));
  }

  std::uint64_t used_user_us_locked(const Snapshot& s) const {
    if (cgroup) {
      if (auto us = cgroup->user_usec()) return *us;
    }
    std::uint64_t ticks = retired_ticks + s.reaped_ticks;
    for (const auto& p : s.procs) ticks += p.info.user_ticks + p.info.child_user_ticks;
    return saturating_mul(ticks, 1'000'000u) / clock_ticks_per_second();
  }

  // True when the job was ended for its CPU time.
  bool enforce_locked(const Snapshot& s) {
    std::vector<const PinnedProcess*> live;
    for (const auto& p : s.procs) {
      if (!p.info.zombie()) live.push_back(&p);
    }
    if (limits.active_processes && !cgroup && live.size() > *limits.active_processes) {
      // The newest processes are the ones that would have failed to start.
      std::sort(live.begin(), live.end(), [](const PinnedProcess* a, const PinnedProcess* b) {
        return a->info.start_time != b->info.start_time ? a->info.start_time > b->info.start_time
                                                        : a->info.pid > b->info.pid;
      });
      std::size_t extra = live.size() - *limits.active_processes;
      for (std::size_t i = 0; i < extra; ++i) (void)live[i]->kill();
      live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(extra));
    }
    if (limits.memory_bytes && !cgroup) {
      std::vector<std::pair<std::uint64_t, const PinnedProcess*>> sizes;
      std::uint64_t total = 0;
      for (const auto* p : live) {
        if (std::find(s.awaiting_exec.begin(), s.awaiting_exec.end(), p->info.pid) != s.awaiting_exec.end()) continue;
        std::uint64_t b = process_data_bytes(p->info.pid).value_or(0);
        if (!p->held()) continue;  // the number may have changed hands meanwhile
        sizes.emplace_back(b, p);
        total += b;
      }
      std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [bytes, p] : sizes) {
        if (total <= *limits.memory_bytes) break;
        (void)p->kill();
        total -= bytes;
      }
    }
    if (limits.cpu_secs && used_user_us_locked(s) >= saturating_mul(*limits.cpu_secs, 1'000'000u)) {
      (void)terminate_locked(std::nullopt);
      return true;
    }
    return false;
  }

  void tick_locked() {
    if (members.empty()) return;
    enforce_locked(snapshot_locked());
  }

  SysResult<void> terminate_locked(std::optional<int> exit_code) {
    if (exit_code) {
      for (const auto& m : members) m->set_job_exit_code(*exit_code);
    }
    SysResult<void> result;
    if (cgroup && cgroup->has_kill()) {
      if (auto r = cgroup->kill_all(); !r) result = r;
    }
    // Every tree is ended at once; then each is waited for.
    std::vector<std::pair<ProcessSlot*, std::uint64_t>> tickets;
    for (const auto& m : members) {
      if (auto t = m->request_end_tree()) {
        tickets.emplace_back(m.get(), *t);
      } else if (result) {
        result = std::unexpected(t.error());
      }
    }
    auto until = std::chrono::steady_clock::now() + timings.terminate_wait;
    std::vector<ProcessSlot*> late;
    for (const auto& [slot, ticket] : tickets) {
      if (!slot->await_end_tree(ticket, until)) late.push_back(slot);
    }
    // A reaper that did not answer (stopped, or stuck) is killed: in the
    // namespace form that ends its tree, in the fallback its tree is killed
    // through pidfds first.
    until = std::chrono::steady_clock::now() + timings.terminate_wait;
    bool ended = true;
    for (auto* slot : late) ended = slot->kill_reaper(until) && ended;
    (void)snapshot_locked();
    if (!ended && result) result = std::unexpected(SysError{"terminate", ETIMEDOUT, {}});
    return result;
  }

  // Per-process limits for a process that is already running.
  SysResult<void> apply_limits_locked(const PinnedProcess& p) const {
    if (!p.held()) return std::unexpected(SysError{"prlimit", ESRCH, {}});
    if (limits.cpu_secs) {
      if (auto r = prlimit_one(p.info.pid, RLIMIT_CPU, *limits.cpu_secs); !r) return r;
    }
    if (limits.memory_bytes) {
      if (auto r = prlimit_one(p.info.pid, RLIMIT_DATA, *limits.memory_bytes); !r) return r;
    }
    return {};
  }
};

Job::Job(std::unique_ptr<Core> core) : core_(std::move(core)) {}
Job::~Job() = default;
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;

SysResult<Job> Job::create(JobTimings timings) { return create(timings, available_tree_form()); }

SysResult<Job> Job::create(JobTimings timings, TreeForm form) {
  if (form == TreeForm::Sealed && available_tree_form() != TreeForm::Sealed) form = TreeForm::Shared;
  auto core = std::make_unique<Core>(timings, form);
  if (auto leaf = CgroupLeaf::create()) core->cgroup.emplace(std::move(*leaf));
  try {
    Core* c = core.get();
    core->watcher = std::jthread([c](const std::stop_token& st) { c->run(st); });
  } catch (const std::system_error& e) {
    return std::unexpected(SysError{"pthread_create", e.code().value(), {}});
  }
  return Job(std::move(core));
}

SysResult<void> Job::set_limits(const JobLimits& next) {
  if (!core_) return std::unexpected(SysError{"set_limits", EBADF, {}});
  std::lock_guard lk(core_->mu);
  Core& c = *core_;
  if (c.cgroup) {
    if (auto r = c.cgroup->set_pids_max(next.active_processes); !r) return r;
    if (auto r = c.cgroup->set_memory_max(next.memory_bytes); !r) return r;
  }
  JobLimits before = c.limits;
  c.limits = next;
  if (next.cpu_secs != before.cpu_secs || next.memory_bytes != before.memory_bytes) {
    for (const auto& p : c.snapshot_locked().procs) {
      if (!p.info.zombie()) (void)c.apply_limits_locked(p);
    }
  }
  if (next.kill_on_close != before.kill_on_close) {
    for (const auto& m : c.members) (void)m->hold_kill_on_close(next.kill_on_close);
    if (c.cgroup) {
      (void)(next.kill_on_close ? keeper_register_cgroup(c.cgroup->dir()) : keeper_unregister_cgroup(c.cgroup->dir()));
    }
  }
  c.poke_locked();
  return {};
}

JobLimits Job::limits() const {
  if (!core_) return {};
  std::lock_guard lk(core_->mu);
  return core_->limits;
}

SysResult<Child> Job::spawn(SpawnSpec desc) {
  if (!core_) return std::unexpected(SysError{"spawn", EBADF, {}});
  Core& c = *core_;
  bool before_exec = false;
  {
    std::lock_guard lk(c.mu);
    before_exec = c.cgroup.has_value();
    // As a fork beyond pids.max would fail.
    if (c.limits.active_processes && !c.cgroup && c.live_count_locked() >= *c.limits.active_processes) {
      return std::unexpected(SysError{"fork", EAGAIN, desc.program});
    }
    desc.form = c.form;
    desc.limits.cpu_secs = lower(desc.limits.cpu_secs, c.limits.cpu_secs);
    desc.limits.data_bytes = lower(desc.limits.data_bytes, c.limits.memory_bytes);
    if (c.limits.active_processes) {
      desc.limits.processes = desc.limits.processes ? std::min(*desc.limits.processes, *c.limits.active_processes)
                                                    : *c.limits.active_processes;
    }
  }
  // Runs before the program may be reaped (with a cgroup, before its exec:
  // nothing it starts is outside the leaf); what it starts is its reaper's
  // tree, the job's either way.
  AdmitFn admit = [&c](const std::shared_ptr<ProcessSlot>& slot) -> SysResult<void> {
    std::lock_guard lk(c.mu);
    if (c.cgroup) {
      if (auto r = c.cgroup->add(slot->pid()); !r) return r;
    }
    c.add_member_locked(slot);
    return {};
  };
  return platform::spawn(desc, admit, before_exec);
}

SysResult<void> Job::assign(const Child& child) {
  if (!core_) return std::unexpected(SysError{"assign", EBADF, {}});
  const auto& slot = child.slot();
  if (!slot || slot->reaped()) return std::unexpected(SysError{"assign", ESRCH, {}});
  Core& c = *core_;
  std::lock_guard lk(c.mu);
  if (c.is_member_locked(slot.get())) return {};
  // The child and what it has started so far; the child itself must be
  // held, a descendant that ended meanwhile need not.
  auto tree = slot->tree();
  auto self = std::find_if(tree.begin(), tree.end(), [&](const PinnedProcess& p) { return p.info.pid == slot->pid(); });
  if (self == tree.end() || self->info.zombie()) return std::unexpected(SysError{"assign", ESRCH, {}});
  if (auto r = c.apply_limits_locked(*self); !r) return r;
  if (c.cgroup) {
    if (auto r = c.cgroup->add(self->info.pid); !r) return r;
  }
  for (const auto& p : tree) {
    if (&p == &*self || p.info.zombie()) continue;
    (void)c.apply_limits_locked(p);
    if (c.cgroup) (void)c.cgroup->add(p.info.pid);
  }
  c.add_member_locked(slot);
  return {};
}

SysResult<void> Job::terminate(int exit_code) {
  if (!core_) return std::unexpected(SysError{"terminate", EBADF, {}});
  std::lock_guard lk(core_->mu);
  return core_->terminate_locked(exit_code);
}

std::size_t Job::active_process_count() {
  if (!core_) return 0;
  std::lock_guard lk(core_->mu);
  return core_->live_count_locked();
}

bool Job::limits_held_by_system() const { return core_ && core_->cgroup.has_value(); }

TreeForm Job::form() const { return core_ ? core_->form : TreeForm::Shared; }

std::uint64_t Job::watcher_passes() const { return core_ ? core_->passes.load(std::memory_order_acquire) : 0; }

}  // namespace vt::platform
