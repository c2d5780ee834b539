// The spawner thread: its queue, its loop, and the namespaces it probes.
#include "platform/linux/spawner_thread.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "platform/linux/raw.hpp"
#include "platform/linux/reaper.hpp"
#include "platform/process.hpp"

namespace vt::platform::spawning {

namespace {

void take_arrivals(SpawnerQueue& q, std::vector<UniqueFd>& late) {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lk(q.mu);
    tasks.swap(q.tasks);
    for (auto& fd : q.arriving) late.push_back(std::move(fd));
    q.arriving.clear();
  }
  for (auto& task : tasks) task();
}

void spawner_loop(const std::shared_ptr<SpawnerQueue>& q) {
  // Process-directed signals go to other threads; reapers and programs
  // start with this full mask and set their own.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), raw::kSpawnerThreadName);
  q->tid.store(static_cast<int>(::gettid()), std::memory_order_release);
  q->tid.notify_all();
  std::vector<UniqueFd> late;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{q->wake.get(), POLLIN, 0});
    for (const auto& fd : late) fds.push_back(pollfd{fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = late.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      siginfo_t info{};
      int r = ::waitid(P_PIDFD, static_cast<id_t>(late[i].get()), &info, WEXITED | WNOHANG);
      if (r != 0 || info.si_pid != 0) late.erase(late.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents != 0) {
      std::uint64_t n = 0;
      (void)::read(q->wake.get(), &n, sizeof n);
      take_arrivals(*q, late);
    }
  }
}

void wake_spawner(const SpawnerQueue& q) {
  std::uint64_t one = 1;
  (void)::write(q.wake.get(), &one, sizeof one);
}

SysResult<std::shared_ptr<SpawnerQueue>> start_spawner() {
  auto q = std::make_shared<SpawnerQueue>();
  q->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!q->wake) return std::unexpected(SysError::last("eventfd"));
  try {
    // Detached and never ended: the queue lives as long as the thread.
    std::thread t([q] { spawner_loop(q); });
    q->id = t.get_id();
    t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(SysError{"pthread_create", e.code().value(), {}});
  }
  q->tid.wait(0, std::memory_order_acquire);
  return q;
}

}  // namespace

const SysResult<std::shared_ptr<SpawnerQueue>>& spawner() {
  static const SysResult<std::shared_ptr<SpawnerQueue>> q = start_spawner();
  return q;
}

SysResult<void> run_on_spawner(const std::function<void()>& fn) {
  const auto& q = spawner();
  if (!q) return std::unexpected(q.error());
  const auto& sq = *q;
  if (std::this_thread::get_id() == sq->id) {
    fn();
    return {};
  }
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard lk(sq->mu);
    sq->tasks.emplace_back([&] {
      // An exception must not end the spawner thread: every child forked
      // by it would die with it.
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  wake_spawner(*sq);
  fut.get();
  return {};
}

// Queues `fn` for the spawner thread without waiting for it.
void post_on_spawner(std::function<void()> fn) {
  const auto& q = spawner();
  if (!q) return;
  {
    std::lock_guard lk((*q)->mu);
    (*q)->tasks.emplace_back(std::move(fn));
  }
  wake_spawner(**q);
}

// A clone of this thread that runs nothing but `reaper::run` (or exits at
// once, for the probe): like fork, with the namespaces `flags` names.
long clone_process(unsigned long flags) { return raw::sys(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0); }

namespace {

// Whether a reaper can be the first process of a PID namespace here: tried
// once, with a process that makes the namespaces (mapping its ids where it
// needs a user namespace) and ends. 0 when no namespace can be made.
unsigned long probe_namespace_flags() {
  const unsigned uid = ::geteuid(), gid = ::getegid();
  constexpr unsigned long kAlone = CLONE_NEWPID | CLONE_NEWNS;
  for (unsigned long flags : {kAlone, kAlone | CLONE_NEWUSER}) {
    long pid = clone_process(flags);
    if (pid == 0) {
      int e = (flags & CLONE_NEWUSER) != 0 ? reaper::map_own_ids(uid, gid) : 0;
      if (e == 0) e = reaper::mount_own_proc();
      raw::sys(SYS_exit_group, e == 0 ? 0 : 1);
    }
    if (pid < 0) continue;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_EXITED && info.si_status == 0) return flags;
  }
  return 0;
}

}  // namespace

// On the spawner thread.
unsigned long namespace_flags(SpawnerQueue& q) {
  if (!q.ns_flags) {
    q.ns_flags = probe_namespace_flags();
    q.ns_seen.store(*q.ns_flags, std::memory_order_release);
  }
  return *q.ns_flags;
}

// From any thread: the probed flags, empty until the spawner thread probed.
std::optional<unsigned long> probed_flags(const SpawnerQueue& q) {
  const unsigned long f = q.ns_seen.load(std::memory_order_acquire);
  if (f == SpawnerQueue::kNotProbed) return std::nullopt;
  return f;
}

}  // namespace vt::platform::spawning

namespace vt::platform {

int spawner_thread_id() {
  const auto& q = spawning::spawner();
  return q ? (*q)->tid.load(std::memory_order_acquire) : 0;
}

TreeForm available_tree_form() {
  const auto& q = spawning::spawner();
  if (!q) return TreeForm::Shared;
  auto flags = spawning::probed_flags(**q);
  if (!flags && !spawning::run_on_spawner([&] { flags = spawning::namespace_flags(**q); })) {
    return TreeForm::Shared;
  }
  return flags.value_or(0) != 0 ? TreeForm::Sealed : TreeForm::Shared;
}

void reaper::reap_when_ended(int pidfd) {
  UniqueFd fd(pidfd);
  const auto& q = spawning::spawner();
  if (!q) return;
  {
    std::lock_guard lk((*q)->mu);
    (*q)->arriving.push_back(std::move(fd));
  }
  spawning::wake_spawner(**q);
}

}  // namespace vt::platform
