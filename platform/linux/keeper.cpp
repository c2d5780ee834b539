// The job keeper process and the client's side of its socket.
#include "platform/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>


namespace vt::platform {

namespace {

// Messages are single SOCK_SEQPACKET records: "register <pgid> <start>",
// "unregister <pgid> <start>", "cgroup <dir>", "uncgroup <dir>", "terminate".
//
// The keeper is forked from a process that may already run other threads
// (libraries start some before main), so after the fork it allocates
// nothing and makes only async-signal-safe calls: its tables are allocated
// before the fork, its /proc reads use fixed buffers.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kMaxMessage = kPathMax + 16;
// Kill-on-close groups alive at once: the shell job's few plus those of the
// runs in flight; far fewer than this ever exist.
constexpr std::size_t kMaxGroups = 4096;
constexpr std::size_t kMaxCgroups = 256;

struct Group {
  int pgid;  // 0: free slot
  std::uint64_t start;
};

struct Tables {
  Group groups[kMaxGroups];
  char cgroups[kMaxCgroups][kPathMax];  // "": free slot
  char msg[kMaxMessage + 1];
  char path[kPathMax + 32];
  char stat[2048];
};

// --- Async-signal-safe helpers for the keeper -------------------------------

std::size_t put_decimal(char* out, std::uint64_t v) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

bool take_decimal(const char*& at, const char* end, std::uint64_t& v) {
  const char* begin = at;
  v = 0;
  while (at < end && *at >= '0' && *at <= '9') v = v * 10 + static_cast<std::uint64_t>(*at++ - '0');
  return at != begin;
}

// Start time of `pid` from /proc/<pid>/stat; false when it does not exist.
bool start_time_of(Tables& t, int pid, std::uint64_t& start) {
  std::size_t n = 0;
  std::memcpy(t.path, "/proc/", 6);
  n = 6 + put_decimal(t.path + 6, static_cast<std::uint64_t>(pid));
  std::memcpy(t.path + n, "/stat", 6);
  int fd = ::open(t.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t len = ::read(fd, t.stat, sizeof t.stat);
  ::close(fd);
  if (len <= 0) return false;
  const char* end = t.stat + len;
  const char* at = end;
  while (at > t.stat && at[-1] != ')') --at;  // the name may hold ')' too
  // Fields 3..21 follow the name; the start time is field 22.
  for (int field = 3; field <= 22 && at < end; ++field) {
    while (at < end && *at == ' ') ++at;
    if (field == 22) return take_decimal(at, end, start);
    while (at < end && *at != ' ') ++at;
  }
  return false;
}

void kill_registered(Tables& t) {
  for (auto& dir : t.cgroups) {
    if (dir[0] == '\0') continue;
    std::size_t n = std::strlen(dir);
    std::memcpy(t.path, dir, n);
    std::memcpy(t.path + n, "/cgroup.kill", 13);
    int fd = ::open(t.path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    // Its job will never remove it now; the killed leave it within moments.
    for (int i = 0; i < 100 && ::rmdir(dir) != 0 && errno == EBUSY; ++i) {
      timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    dir[0] = '\0';
  }
  for (auto& g : t.groups) {
    if (g.pgid == 0) continue;
    // While any member lives, the group id cannot be handed out again; a
    // process that now has that id and another start time means our group is
    // gone and the number was recycled.
    std::uint64_t now = 0;
    if (!start_time_of(t, g.pgid, now) || now == g.start) ::killpg(g.pgid, SIGKILL);
    g.pgid = 0;
  }
}

bool verb_is(const char* at, const char* end, const char* verb, const char*& rest) {
  std::size_t n = std::strlen(verb);
  if (static_cast<std::size_t>(end - at) < n || std::memcmp(at, verb, n) != 0) return false;
  at += n;
  if (at == end) {
    rest = at;
    return true;
  }
  if (*at != ' ') return false;
  rest = at + 1;
  return true;
}

bool take_group(const char* at, const char* end, Group& g) {
  std::uint64_t pgid = 0, start = 0;
  if (!take_decimal(at, end, pgid) || at == end || *at++ != ' ' || !take_decimal(at, end, start)) return false;
  if (pgid == 0 || pgid > 0x7fffffff) return false;
  g = Group{static_cast<int>(pgid), start};
  return true;
}

void handle(Tables& t, const char* at, const char* end) {
  const char* rest = nullptr;
  Group g{};
  if (verb_is(at, end, "register", rest) && take_group(rest, end, g)) {
    for (auto& slot : t.groups) {
      if (slot.pgid == 0) {
        slot = g;
        break;
      }
    }
  } else if (verb_is(at, end, "unregister", rest) && take_group(rest, end, g)) {
    for (auto& slot : t.groups) {
      if (slot.pgid == g.pgid && slot.start == g.start) slot.pgid = 0;
    }
  } else if (verb_is(at, end, "cgroup", rest) && rest < end && static_cast<std::size_t>(end - rest) < kPathMax) {
    for (auto& dir : t.cgroups) {
      if (dir[0] == '\0') {
        std::memcpy(dir, rest, static_cast<std::size_t>(end - rest));
        dir[end - rest] = '\0';
        break;
      }
    }
  } else if (verb_is(at, end, "uncgroup", rest)) {
    std::size_t n = static_cast<std::size_t>(end - rest);
    for (auto& dir : t.cgroups) {
      if (std::strlen(dir) == n && std::memcmp(dir, rest, n) == 0) dir[0] = '\0';
    }
  } else if (verb_is(at, end, "terminate", rest)) {
    kill_registered(t);
  }
}

[[noreturn]] void keeper_main(int sock, Tables& t) {
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  (void)!::chdir("/");
  ::prctl(PR_SET_NAME, "vt-job-keeper");

  // Hold nothing of the client's: a pipe kept open here would keep a reader
  // of the client's output waiting after the client ended.
  int high = ::fcntl(sock, F_DUPFD, 10);
  int nul = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(nul, fd);
  ::dup2(high, 3);
  ::close_range(4, ~0U, 0);

  for (;;) {
    ssize_t n = ::recv(3, t.msg, kMaxMessage, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client is gone
    const char* end = t.msg + n;
    while (end > t.msg && end[-1] == '\n') --end;
    handle(t, t.msg, end);
  }
  kill_registered(t);
  ::_exit(0);
}

// The one link of this process to its keeper. Trivially destructible, so
// jobs destroyed at exit can still use it.
struct KeeperLink {
  std::once_flag once;
  const char* fail_op = nullptr;  // set when the start failed
  int fail_err = 0;
  std::atomic<int> fd{-1};
  std::atomic<int> pid{0};
};

constinit KeeperLink g_link;

KeeperLink& link() { return g_link; }

void fork_keeper(KeeperLink& l) {
  auto failed = [&](const char* op, int err) {
    l.fail_op = op;
    l.fail_err = err;
  };
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return failed("prctl(PR_SET_CHILD_SUBREAPER)", errno);
  // Allocated here: the keeper allocates nothing after the fork.
  auto tables = std::make_unique<Tables>();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return failed("socketpair", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return failed("fork", e);
  }
  if (pid == 0) {
    ::close(sv[0]);
    keeper_main(sv[1], *tables);
  }
  ::close(sv[1]);
  l.fd.store(sv[0], std::memory_order_release);
  l.pid.store(pid, std::memory_order_release);
}

SysResult<void> send_message(const std::string& msg) {
  int fd = link().fd.load(std::memory_order_acquire);
  if (fd < 0) return {};
  if (msg.size() > kMaxMessage) return std::unexpected(SysError{"send", EMSGSIZE, {}});
  for (;;) {
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(SysError::last("send"));
  }
}

}  // namespace

SysResult<void> start_job_keeper() {
  KeeperLink& l = link();
  std::call_once(l.once, [&] { fork_keeper(l); });
  if (l.fail_op != nullptr) return std::unexpected(SysError{l.fail_op, l.fail_err, {}});
  return {};
}

std::optional<int> job_keeper_pid() {
  int pid = link().pid.load(std::memory_order_acquire);
  if (pid == 0) return std::nullopt;
  return pid;
}

SysResult<void> keeper_register_group(int pgid, std::uint64_t leader_start) {
  return send_message("register " + std::to_string(pgid) + " " + std::to_string(leader_start));
}

SysResult<void> keeper_unregister_group(int pgid, std::uint64_t leader_start) {
  return send_message("unregister " + std::to_string(pgid) + " " + std::to_string(leader_start));
}

SysResult<void> keeper_register_cgroup(const std::string& dir) { return send_message("cgroup " + dir); }

SysResult<void> keeper_unregister_cgroup(const std::string& dir) { return send_message("uncgroup " + dir); }

SysResult<void> keeper_terminate() { return send_message("terminate"); }

}  // namespace vt::platform
