// Jobs as sets of process groups, watched through /proc.
#include "platform/job.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "platform/keeper.hpp"

namespace vt::platform {

namespace {

// Processes beyond an active-process limit live at most about this long.
constexpr auto kTickProcessLimit = std::chrono::milliseconds(20);
// CPU and memory totals: limits of seconds and MiB need no finer check.
constexpr auto kTickTotals = std::chrono::milliseconds(100);
// Following processes that leave their group, reaping orphans.
constexpr auto kTickIdle = std::chrono::milliseconds(250);
// SIGKILLed processes die within milliseconds; one stuck in the kernel may
// take longer, and is then reaped by a later pass.
constexpr auto kTerminateWait = std::chrono::seconds(2);

struct Group {
  int pgid;
  std::uint64_t leader_start;           // 0: the leader was gone when the group was found
  std::shared_ptr<ProcessSlot> leader;  // the job's own child leading it, until reaped
};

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

}  // namespace

struct Job::Core {
  mutable std::mutex mu;
  std::condition_variable_any wake;
  bool poked = false;
  JobLimits limits;
  std::vector<Group> groups;
  std::map<int, std::uint64_t> known;  // pid -> start time of every member last seen
  std::uint64_t reaped_user_us = 0;    // members already reaped
  std::optional<CgroupLeaf> cgroup;
  std::jthread watcher;

  ~Core() {
    watcher.request_stop();
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    std::lock_guard lk(mu);
    if (limits.kill_on_close) {
      (void)terminate_locked(std::nullopt);
      for (const auto& g : groups) (void)keeper_unregister_group(g.pgid, g.leader_start);
      if (cgroup) (void)keeper_unregister_cgroup(cgroup->dir());
    }
  }

  void run(const std::stop_token& st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      wake.wait_for(lk, st, interval_locked(), [&] { return std::exchange(poked, false); });
      if (st.stop_requested()) break;
      tick_locked();
    }
  }

  void poke_locked() {
    poked = true;
    wake.notify_all();
  }

  std::chrono::milliseconds interval_locked() const {
    if (limits.active_processes && !cgroup) return kTickProcessLimit;
    if (limits.cpu_secs || limits.memory_bytes) return kTickTotals;
    return kTickIdle;
  }

  void add_group_locked(int pgid, std::uint64_t leader_start, std::shared_ptr<ProcessSlot> leader) {
    for (auto& g : groups) {
      if (g.pgid != pgid) continue;
      // A new child of ours with a recycled id replaces the ended group
      // that was not pruned yet.
      if (!leader || g.leader == leader) return;
      account_leaders_locked();
      if (limits.kill_on_close) {
        (void)keeper_unregister_group(g.pgid, g.leader_start);
        (void)keeper_register_group(pgid, leader_start);
      }
      g.leader_start = leader_start;
      g.leader = std::move(leader);
      return;
    }
    groups.push_back(Group{pgid, leader_start, std::move(leader)});
    if (limits.kill_on_close) (void)keeper_register_group(pgid, leader_start);
  }

  // Leaders reaped by their Child (or by us): their time moves to the total.
  void account_leaders_locked() {
    for (auto& g : groups) {
      if (!g.leader) continue;
      if (auto st = g.leader->status()) {
        reaped_user_us += static_cast<std::uint64_t>(st->user_time.count());
        g.leader.reset();
      }
    }
  }

  const Group* group_led_by(int pid) const {
    for (const auto& g : groups) {
      if (g.leader && g.leader->pid() == pid) return &g;
    }
    return nullptr;
  }

  // Every process of the job now, zombies included: the processes in its
  // groups or its cgroup, those seen before, and all their descendants.
  // Groups of members that left theirs are added.
  std::vector<ProcessInfo> scan_locked() {
    std::set<int> gids;
    for (const auto& g : groups) gids.insert(g.pgid);
    std::vector<ProcessInfo> out;
    std::set<int> seen;
    std::vector<int> todo;
    auto consider = [&](const ProcessInfo& p, bool inside) {
      if (seen.contains(p.pid)) return;
      auto k = known.find(p.pid);
      bool member = inside || gids.contains(p.pgid) || (k != known.end() && k->second == p.start_time);
      if (!member) return;
      seen.insert(p.pid);
      out.push_back(p);
      todo.push_back(p.pid);
    };
    for (int pid : own_child_pids()) {
      if (auto p = read_process(pid)) consider(*p, false);
    }
    for (const auto& g : groups) {
      if (!g.leader) continue;
      if (auto p = read_process(g.leader->pid()); p && p->start_time == g.leader->start_time()) consider(*p, false);
    }
    if (cgroup) {
      for (int pid : cgroup->pids()) {
        if (auto p = read_process(pid)) consider(*p, true);
      }
    }
    while (!todo.empty()) {
      int pid = todo.back();
      todo.pop_back();
      for (int c : child_pids(pid)) {
        if (auto p = read_process(c)) consider(*p, true);
      }
    }
    const int own_group = ::getpgrp();
    for (const auto& m : out) {
      if (gids.contains(m.pgid) || m.pgid == own_group) continue;
      std::uint64_t leader_start = 0;
      if (auto l = read_process(m.pgid)) leader_start = l->start_time;
      add_group_locked(m.pgid, leader_start, nullptr);
      gids.insert(m.pgid);
    }
    known.clear();
    for (const auto& m : out) known[m.pid] = m.start_time;
    return out;
  }

  // Reaps the members that are zombies and our own children, by pid.
  void reap_locked(const std::vector<ProcessInfo>& members) {
    const int self = ::getpid();
    for (const auto& m : members) {
      if (!m.zombie() || m.ppid != self) continue;
      if (const Group* g = group_led_by(m.pid)) {
        (void)g->leader->try_reap();
        continue;
      }
      // An orphan of the job: only we can reap it, so its pid is still its own.
      siginfo_t info{};
      rusage ru{};
      if (::syscall(SYS_waitid, P_PID, m.pid, &info, WEXITED | WNOHANG, &ru) == 0 && info.si_pid == m.pid) {
        reaped_user_us += static_cast<std::uint64_t>(ru.ru_utime.tv_sec) * 1'000'000u +
                          static_cast<std::uint64_t>(ru.ru_utime.tv_usec);
      }
    }
    account_leaders_locked();
  }

  SysResult<void> kill_member_locked(const ProcessInfo& m) {
    if (const Group* g = group_led_by(m.pid)) return g->leader->kill();
    return kill_if_same(m.pid, m.start_time);
  }

  SysResult<void> kill_group_locked(const Group& g) {
    if (g.pgid == ::getpgrp()) return {};  // never the client's own group
    if (g.leader && !g.leader->reaped()) return g.leader->kill_group();
    // The leader is gone. Its id stays taken while any member lives, so a
    // process holding it now with another start time means the group has
    // ended and the number was handed out again.
    if (auto p = read_process(g.pgid); p && p->start_time != g.leader_start) return {};
    if (::killpg(g.pgid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(SysError::last("killpg"));
    return {};
  }

  std::uint64_t used_user_us_locked(const std::vector<ProcessInfo>& members) const {
    if (cgroup) {
      if (auto us = cgroup->user_usec()) return *us;
    }
    const std::uint64_t hz = clock_ticks_per_second();
    std::uint64_t ticks = 0;
    for (const auto& m : members) ticks += m.user_ticks + m.child_user_ticks;
    return reaped_user_us + saturating_mul(ticks, 1'000'000u) / hz;
  }

  // True when the job was ended for its CPU time.
  bool enforce_locked(const std::vector<ProcessInfo>& members) {
    std::vector<ProcessInfo> live;
    for (const auto& m : members) {
      if (!m.zombie()) live.push_back(m);
    }
    if (limits.active_processes && !cgroup && live.size() > *limits.active_processes) {
      // The newest processes are the ones that would have failed to start.
      std::sort(live.begin(), live.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
        return a.start_time != b.start_time ? a.start_time > b.start_time : a.pid > b.pid;
      });
      std::size_t extra = live.size() - *limits.active_processes;
      for (std::size_t i = 0; i < extra; ++i) (void)kill_member_locked(live[i]);
      live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(extra));
    }
    if (limits.memory_bytes && !cgroup) {
      std::vector<std::pair<std::uint64_t, const ProcessInfo*>> sizes;
      std::uint64_t total = 0;
      for (const auto& m : live) {
        std::uint64_t b = process_data_bytes(m.pid).value_or(0);
        sizes.emplace_back(b, &m);
        total += b;
      }
      std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [bytes, m] : sizes) {
        if (total <= *limits.memory_bytes) break;
        (void)kill_member_locked(*m);
        total -= bytes;
      }
    }
    if (limits.cpu_secs && used_user_us_locked(members) >= saturating_mul(*limits.cpu_secs, 1'000'000u)) {
      (void)terminate_locked(std::nullopt);
      return true;
    }
    return false;
  }

  void prune_locked(const std::vector<ProcessInfo>& members) {
    std::set<int> used;
    for (const auto& m : members) used.insert(m.pgid);
    std::erase_if(groups, [&](const Group& g) {
      if (used.contains(g.pgid) || (g.leader && !g.leader->reaped())) return false;
      if (limits.kill_on_close) (void)keeper_unregister_group(g.pgid, g.leader_start);
      return true;
    });
  }

  void tick_locked() {
    if (groups.empty() && known.empty() && !cgroup) return;
    account_leaders_locked();
    auto members = scan_locked();
    // Totals first, reaping after: a process reaped now would otherwise be
    // counted twice, once by /proc and once by its rusage.
    if (enforce_locked(members)) return;  // terminate reaped and pruned with fresh scans
    reap_locked(members);
    prune_locked(members);
  }

  SysResult<void> terminate_locked(std::optional<int> exit_code) {
    if (exit_code) {
      for (const auto& g : groups) {
        if (g.leader) g.leader->set_job_exit_code(*exit_code);
      }
    }
    SysResult<void> result;
    if (cgroup && cgroup->has_kill()) {
      if (auto r = cgroup->kill_all(); !r) result = r;
    }
    auto until = std::chrono::steady_clock::now() + kTerminateWait;
    // Look first: a process that left its group is found below a member
    // now, but once its parent is killed it is only an orphan of ours.
    std::vector<ProcessInfo> members = scan_locked();
    for (;;) {
      for (const auto& g : groups) {
        if (auto r = kill_group_locked(g); !r && result) result = r;
      }
      members = scan_locked();
      if (members.empty()) break;
      reap_locked(members);
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    prune_locked(members);
    return result;
  }

  // Per-process limits for a process that is already running.
  SysResult<void> apply_limits_locked(int pid) const {
    if (limits.cpu_secs) {
      if (auto r = prlimit_one(pid, RLIMIT_CPU, *limits.cpu_secs); !r) return r;
    }
    if (limits.memory_bytes) {
      if (auto r = prlimit_one(pid, RLIMIT_DATA, *limits.memory_bytes); !r) return r;
    }
    return {};
  }
};

Job::Job(std::unique_ptr<Core> core) : core_(std::move(core)) {}
Job::~Job() = default;
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;

SysResult<Job> Job::create() {
  auto core = std::make_unique<Core>();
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
    for (const auto& m : c.groups.empty() ? std::vector<ProcessInfo>{} : c.scan_locked()) {
      if (!m.zombie()) (void)c.apply_limits_locked(m.pid);
    }
  }
  if (next.kill_on_close != before.kill_on_close) {
    for (const auto& g : c.groups) {
      (void)(next.kill_on_close ? keeper_register_group(g.pgid, g.leader_start)
                                : keeper_unregister_group(g.pgid, g.leader_start));
    }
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
  {
    std::lock_guard lk(c.mu);
    if (c.limits.active_processes && !c.cgroup) {
      std::size_t live = 0;
      if (!c.groups.empty()) {
        for (const auto& m : c.scan_locked()) live += m.zombie() ? 0 : 1;
      }
      // As a fork beyond pids.max would fail.
      if (live >= *c.limits.active_processes) return std::unexpected(SysError{"fork", EAGAIN, desc.program});
    }
    desc.limits.cpu_secs = lower(desc.limits.cpu_secs, c.limits.cpu_secs);
    desc.limits.data_bytes = lower(desc.limits.data_bytes, c.limits.memory_bytes);
  }
  // Runs on the spawner thread while the child waits before exec, so that
  // nothing it starts can escape the job.
  AdmitFn admit = [&c](const std::shared_ptr<ProcessSlot>& slot) -> SysResult<void> {
    std::lock_guard lk(c.mu);
    if (c.cgroup) {
      if (auto r = c.cgroup->add(slot->pid()); !r) return r;
    }
    c.known[slot->pid()] = slot->start_time();
    c.add_group_locked(slot->pid(), slot->start_time(), slot);
    c.poke_locked();
    return {};
  };
  return platform::spawn(desc, admit);
}

SysResult<void> Job::assign(const Child& child) {
  if (!core_) return std::unexpected(SysError{"assign", EBADF, {}});
  const auto& slot = child.slot();
  if (!slot || slot->reaped()) return std::unexpected(SysError{"assign", ESRCH, {}});
  Core& c = *core_;
  std::lock_guard lk(c.mu);
  for (const auto& g : c.groups) {
    if (g.pgid == slot->pid()) return {};
  }
  // The child and what it has started so far.
  std::vector<ProcessInfo> tree;
  if (auto p = read_process(slot->pid()); p && p->start_time == slot->start_time()) tree.push_back(*p);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (int pid : child_pids(tree[i].pid)) {
      if (auto p = read_process(pid)) tree.push_back(*p);
    }
  }
  if (tree.empty()) return std::unexpected(SysError{"assign", ESRCH, {}});
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto& p = tree[i];
    if (p.zombie()) continue;
    auto limited = c.apply_limits_locked(p.pid);
    auto moved = c.cgroup ? c.cgroup->add(p.pid) : SysResult<void>{};
    // The child itself must be held; a descendant that ended meanwhile need not.
    if (i == 0 && !limited) return limited;
    if (i == 0 && !moved) return moved;
  }
  for (const auto& p : tree) c.known[p.pid] = p.start_time;
  c.add_group_locked(slot->pid(), slot->start_time(), slot);
  c.poke_locked();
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
  if (core_->groups.empty() && !core_->cgroup) return 0;
  std::size_t live = 0;
  for (const auto& m : core_->scan_locked()) live += m.zombie() ? 0 : 1;
  return live;
}

bool Job::uses_cgroup() const { return core_ && core_->cgroup.has_value(); }

}  // namespace vt::platform
