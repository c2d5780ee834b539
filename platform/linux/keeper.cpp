// The client's side of the job keeper: starting it (fork, then exec of its
// program at once), watching it, and its socket.
#include "platform/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/cgroup_leaf.hpp"
#include "platform/linux/raw.hpp"

namespace vt::platform {

namespace {

// The keeper's messages (see platform/linux/keeper/main.cpp) are single
// SOCK_SEQPACKET records of at most this size.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kMaxMessage = kPathMax + 16;
// A keeper that keeps dying is not restarted in a busy loop: starts are a
// second apart, and after failed starts the wait doubles up to a minute.
constexpr auto kRestartSpacing = std::chrono::seconds(1);
constexpr auto kRestartSpacingMax = std::chrono::seconds(60);
// The program's name, its file beside the executable and its argv[0].
constexpr char kKeeperName[] = "vt-job-keeper";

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
  std::string program;  // the keeper's executable, settled at the first start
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

// In the forked child: async-signal-safe calls only (other threads may
// run). The socket becomes standard input; the exec's errno goes back over
// `err_fd`, which the exec closes.
[[noreturn]] void exec_keeper(const char* program, char* const* argv, char* const* envp, int sock, int err_fd) {
  int e = 0;
  if (sock == 0 ? ::fcntl(0, F_SETFD, 0) != 0 : ::dup2(sock, 0) != 0) {
    e = errno;
  } else {
    ::execve(program, argv, envp);
    e = errno;
  }
  (void)raw::write_all(err_fd, &e, sizeof e);
  ::_exit(127);
}

SysResult<void> fork_keeper_locked(KeeperLink& l) {
  // Everything the child uses is made before the fork.
  if (::access(l.program.c_str(), X_OK) != 0) return std::unexpected(SysError::last("access", l.program));
  char name[sizeof kKeeperName];
  std::copy(std::begin(kKeeperName), std::end(kKeeperName), name);
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(SysError::last("socketpair"));
  UniqueFd ours(sv[0]), theirs(sv[1]);
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd err_read(ep[0]), err_write(ep[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SysError::last("fork"));
  if (pid == 0) exec_keeper(l.program.c_str(), argv, envp, theirs.get(), err_write.get());
  err_write.reset();
  theirs.reset();
  int e = 0;
  long got;
  do {
    got = ::read(err_read.get(), &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SysError{"execve", e, l.program});
  }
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

SysResult<void> start_job_keeper_at(const std::filesystem::path& program) {
  KeeperLink& l = link();
  std::lock_guard lk(l.mu);
  if (l.started) {
    if (l.first_failure) return std::unexpected(*l.first_failure);
    return {};
  }
  l.started = true;
  l.program = program.string();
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

SysResult<void> start_job_keeper() {
  auto dir = executable_dir();
  // No folder known: an empty path, which no access() finds.
  return start_job_keeper_at(dir ? *dir / kKeeperName : std::filesystem::path());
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
