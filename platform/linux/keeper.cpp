// The job keeper process and the client's side of its socket.
#include "platform/keeper.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// The keeper runs without the client's heap: no byte loop may become a call
// of the C library (see raw.hpp).
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/linux/raw.hpp"

namespace vt::platform {

namespace {

using raw::sys;
using raw::sys_retry;

// Messages are single SOCK_SEQPACKET records: "cgroup <dir>",
// "uncgroup <dir>", "terminate".
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kMaxMessage = kPathMax + 16;
// Kill-on-close leaves at once: one per job in flight; far fewer exist.
constexpr std::size_t kMaxCgroups = 256;
// A keeper that keeps dying is not restarted in a busy loop: starts are a
// second apart, and after failed starts the wait doubles up to a minute.
constexpr auto kRestartSpacing = std::chrono::seconds(1);
constexpr auto kRestartSpacingMax = std::chrono::seconds(60);

// The keeper's memory, mapped by the keeper itself after the fork.
struct Tables {
  char cgroups[kMaxCgroups][kPathMax];  // "": free slot
  char msg[kMaxMessage + 1];
  char path[kPathMax + 32];
};

// --- The keeper (async-signal-safe) ------------------------------------------

std::size_t length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

bool same(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void copy(char* to, const char* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

void kill_registered(Tables& t) {
  static const char kKill[] = "/cgroup.kill";
  for (auto& dir : t.cgroups) {
    if (dir[0] == '\0') continue;
    std::size_t n = length(dir);
    copy(t.path, dir, n);
    copy(t.path + n, kKill, sizeof kKill);
    int fd = raw::open_path(t.path, O_WRONLY);
    if (fd >= 0) {
      raw::write_all(fd, "1", 1);
      raw::close_fd(fd);
    }
    // Its job will never remove it now; the killed leave it within moments.
    for (int i = 0; i < 100; ++i) {
      if (sys(SYS_unlinkat, AT_FDCWD, dir, AT_REMOVEDIR) == 0 || errno != EBUSY) break;
      raw::sleep_ms(2);
    }
    dir[0] = '\0';
  }
}

bool verb_is(const char* at, const char* end, const char* verb, const char*& rest) {
  std::size_t n = length(verb);
  if (static_cast<std::size_t>(end - at) < n || !same(at, verb, n)) return false;
  at += n;
  if (at == end) {
    rest = at;
    return true;
  }
  if (*at != ' ') return false;
  rest = at + 1;
  return true;
}

void handle(Tables& t, const char* at, const char* end) {
  const char* rest = nullptr;
  if (verb_is(at, end, "cgroup", rest) && rest < end && static_cast<std::size_t>(end - rest) < kPathMax) {
    for (auto& dir : t.cgroups) {
      if (dir[0] == '\0') {
        copy(dir, rest, static_cast<std::size_t>(end - rest));
        dir[end - rest] = '\0';
        break;
      }
    }
  } else if (verb_is(at, end, "uncgroup", rest)) {
    std::size_t n = static_cast<std::size_t>(end - rest);
    for (auto& dir : t.cgroups) {
      if (length(dir) == n && same(dir, rest, n)) dir[0] = '\0';
    }
  } else if (verb_is(at, end, "terminate", rest)) {
    kill_registered(t);
  }
}

[[noreturn]] void keeper_main(int sock) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  (void)!::chdir("/");

  raw::detach_from_client("vt-job-keeper", &sock, 1);

  long mem = sys(SYS_mmap, nullptr, sizeof(Tables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == -1) sys(SYS_exit_group, 1);
  Tables& t = *reinterpret_cast<Tables*>(mem);  // zero-filled: every slot free

  for (;;) {
    long n = sys_retry(SYS_recvfrom, sock, t.msg, kMaxMessage, 0, nullptr, nullptr);
    if (n <= 0) break;  // the client is gone
    const char* end = t.msg + n;
    while (end > t.msg && end[-1] == '\n') --end;
    handle(t, t.msg, end);
  }
  kill_registered(t);
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

// --- The client's side -----------------------------------------------------------

// The one link of this process to its keeper. Never destroyed, so that jobs
// destroyed at exit can still unregister.
struct KeeperLink {
  std::mutex mu;
  bool started = false;
  std::optional<SysError> first_failure;  // what start_job_keeper returns
  std::optional<SysError> failure;        // why no keeper runs now
  UniqueFd sock;
  UniqueFd pidfd;
  int pid = 0;
  std::uint64_t restarts = 0;
  std::chrono::steady_clock::time_point started_at;
  std::vector<std::string> cgroups;  // registered now, for a new keeper
  JobKeeperListener listener;
};

KeeperLink& link() {
  static KeeperLink* const l = std::make_unique<KeeperLink>().release();
  return *l;
}

SysResult<void> send_locked(KeeperLink& l, const std::string& msg) {
  if (!l.sock) return {};
  if (msg.size() > kMaxMessage) return std::unexpected(SysError{"send", EMSGSIZE, {}});
  for (;;) {
    if (::send(l.sock.get(), msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    // A dead keeper: the watcher starts a new one with what is registered.
    if (errno == EPIPE || errno == ECONNRESET) return {};
    return std::unexpected(SysError::last("send"));
  }
}

SysResult<void> fork_keeper_locked(KeeperLink& l) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(SysError::last("socketpair"));
  UniqueFd ours(sv[0]), theirs(sv[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SysError::last("fork"));
  if (pid == 0) keeper_main(theirs.get());
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  l.sock = std::move(ours);
  l.pidfd = std::move(pidfd);
  l.pid = pid;
  l.started_at = std::chrono::steady_clock::now();
  for (const auto& dir : l.cgroups) (void)send_locked(l, "cgroup " + dir);
  return {};
}

// Reaps the keeper that has ended, and forgets it.
void bury_locked(KeeperLink& l) {
  siginfo_t info{};
  if (l.pidfd) {
    while (::waitid(P_PIDFD, static_cast<id_t>(l.pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
  } else if (l.pid > 0) {
    while (::waitid(P_PID, static_cast<id_t>(l.pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  l.sock.reset();
  l.pidfd.reset();
  l.pid = 0;
}

void notify(KeeperLink& l, const JobKeeperEvent& e) {
  JobKeeperListener listener;
  {
    std::lock_guard lk(l.mu);
    listener = l.listener;
  }
  if (listener) listener(e);
}

// The keeper's end of the socket closes only when it dies: then it is
// replaced.
[[noreturn]] void watch(KeeperLink& l) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "vt-keeper-watch");
  std::chrono::seconds spacing = kRestartSpacing;
  for (;;) {
    int fd;
    {
      std::lock_guard lk(l.mu);
      fd = l.sock.get();
    }
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) <= 0) {
      }
    }
    std::unique_lock lk(l.mu);
    const int old = l.pid;
    bury_locked(l);
    auto next = l.started_at + spacing;
    lk.unlock();
    std::this_thread::sleep_until(next);
    lk.lock();
    auto r = fork_keeper_locked(l);
    JobKeeperEvent e{JobKeeperEvent::Kind::Restarted, old, l.pid, std::nullopt};
    if (r) {
      ++l.restarts;
      l.failure.reset();
      spacing = kRestartSpacing;
    } else {
      l.failure = r.error();
      l.started_at = std::chrono::steady_clock::now();
      spacing = std::min(spacing * 2, std::chrono::seconds(kRestartSpacingMax));
      e = JobKeeperEvent{JobKeeperEvent::Kind::RestartFailed, old, 0, r.error()};
    }
    lk.unlock();
    notify(l, e);
  }
}

}  // namespace

SysResult<void> start_job_keeper() {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  if (l.started) {
    if (l.first_failure) return std::unexpected(*l.first_failure);
    return {};
  }
  l.started = true;
  if (auto r = fork_keeper_locked(l); !r) {
    l.first_failure = r.error();
    l.failure = r.error();
    return r;
  }
  try {
    std::thread([&l] { watch(l); }).detach();
  } catch (const std::system_error& e) {
    // The keeper runs; only its replacement after a death is lost.
    l.failure = SysError{"pthread_create", e.code().value(), {}};
  }
  return {};
}

std::optional<int> job_keeper_pid() {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  if (l.pid == 0) return std::nullopt;
  return l.pid;
}

JobKeeperState job_keeper_state() {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  JobKeeperState s;
  s.started = l.started;
  if (l.pid != 0) s.pid = l.pid;
  s.failure = l.failure;
  s.restarts = l.restarts;
  return s;
}

void set_job_keeper_listener(JobKeeperListener listener) {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  l.listener = std::move(listener);
}

SysResult<void> keeper_register_cgroup(const std::string& dir) {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  l.cgroups.push_back(dir);
  return send_locked(l, "cgroup " + dir);
}

SysResult<void> keeper_unregister_cgroup(const std::string& dir) {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  if (auto at = std::find(l.cgroups.begin(), l.cgroups.end(), dir); at != l.cgroups.end()) l.cgroups.erase(at);
  return send_locked(l, "uncgroup " + dir);
}

SysResult<void> keeper_terminate() {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  l.cgroups.clear();
  return send_locked(l, "terminate");
}

}  // namespace vt::platform
