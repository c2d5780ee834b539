// The reaper: parent of one program, and the first process of its PID
// namespace (or, where none can be made, a child subreaper).
#include "platform/linux/reaper.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// Runs without the client's heap: no byte loop may become a call of the C
// library (see raw.hpp).
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "platform/linux/raw.hpp"

namespace vt::platform::reaper {

namespace {

using raw::sys;
using raw::sys_retry;

// Ending a tree kills the reaper's children, whose own children then come
// back to it; a pass waits this long for an end before it looks again.
constexpr int kEndPassMs = 50;

struct State {
  int link;
  int sigfd;
  int exit_notice;
  int program;
  bool program_reaped;
  bool kill_on_close;
  bool pid_namespace;
};

[[noreturn]] void fail(int report_fd, int step, int err) {
  SpawnReport r{step, err, 0};
  raw::write_all(report_fd, &r, sizeof r);
  sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

void send_event(const State& s, const EventRecord& e) {
  sys_retry(SYS_sendto, s.link, &e, sizeof e, MSG_NOSIGNAL, nullptr, 0);
}

// One record on `link`, with `fd` riding along where it is one.
void send_with_fd(int link, const void* record, std::size_t len, int fd) {
  iovec iov{const_cast<void*>(record), len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  sys_retry(SYS_sendmsg, link, &m, MSG_NOSIGNAL);
}

// The Started record, with the program's pidfd where there is one.
void send_started(int link, int pidfd) {
  EventRecord e{Event::Started, 0, 0, 0, 0};
  send_with_fd(link, &e, sizeof e, pidfd);
}

// Reaps every child that has ended, reporting the program's status; false
// when no child is left at all.
bool reap_ended(State& s) {
  for (;;) {
    siginfo_t info;
    rusage ru;
    info.si_pid = 0;
    if (sys_retry(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG, &ru) != 0) return errno != ECHILD;
    if (info.si_pid == 0) return true;
    if (info.si_pid == s.program && !s.program_reaped) {
      s.program_reaped = true;
      EventRecord e{Event::Exited, info.si_code, info.si_status,
                    static_cast<std::int64_t>(ru.ru_utime.tv_sec) * 1'000'000 + ru.ru_utime.tv_usec, 0};
      send_event(s, e);
      // The record is queued on the socket before the notice ends.
      raw::close_fd(s.exit_notice);
      s.exit_notice = -1;
    }
  }
}

// Calls `f` with the pid of each child of the reaper.
template <class F>
void for_each_child(F&& f) {
  char buf[4096];
  int fd = raw::open_path("/proc/thread-self/children", O_RDONLY);
  if (fd >= 0) {
    std::uint64_t pid = 0;
    bool in_number = false;
    for (;;) {
      long n = raw::read_fd(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + static_cast<std::uint64_t>(buf[i] - '0');
          in_number = true;
        } else if (in_number) {
          f(static_cast<int>(pid));
          pid = 0;
          in_number = false;
        }
      }
    }
    if (in_number) f(static_cast<int>(pid));
    raw::close_fd(fd);
    return;
  }
  // Without children lists: every process whose parent is the reaper.
  const auto self = static_cast<std::uint64_t>(sys(SYS_getpid));
  int dir = raw::open_path("/proc", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return;
  for (;;) {
    long n = sys_retry(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      at += reclen;
      std::uint64_t pid = 0;
      const char* end = name;
      while (*end != '\0') ++end;
      const char* p = name;
      if (!raw::take_decimal(p, end, pid) || p != end) continue;
      char path[96];
      char stat[1024];
      raw::proc_path(path, static_cast<int>(pid), "stat");
      long len = raw::read_file(path, stat, sizeof stat);
      std::uint64_t ppid = 0;
      if (len > 0 && raw::stat_field(stat, len, 4, ppid) && ppid == self) f(static_cast<int>(pid));
    }
  }
  raw::close_fd(dir);
}

void wait_for_child_event(const State& s, int timeout_ms) {
  pollfd p{s.sigfd, POLLIN, 0};
  if (raw::poll_fds(&p, 1, timeout_ms) > 0) {
    signalfd_siginfo si[8];
    while (raw::read_fd(s.sigfd, si, sizeof si) > 0) {
    }
  }
}

// Kills the reaper's children until it has none: everything the program
// started comes back to the reaper when its parent dies, so nothing is
// missed. Each child is the reaper's own and unreaped while it is killed,
// so its number cannot belong to anyone else.
// In a namespace of its own, every process of it but the reaper is the
// tree (the children lists name them by the client's numbers, not these).
void end_tree(State& s) {
  while (reap_ended(s)) {
    if (s.pid_namespace) {
      sys(SYS_kill, -1, SIGKILL);
    } else {
      for_each_child([](int pid) { sys(SYS_kill, pid, SIGKILL); });
    }
    wait_for_child_event(s, kEndPassMs);
  }
}

// The client's end closed: the client ended (in any way) or dropped the child.
[[noreturn]] void on_close(State& s) {
  if (s.kill_on_close) {
    // The first process of a namespace takes every other one with it.
    if (!s.pid_namespace) end_tree(s);
  } else {
    if (!s.program_reaped) sys(SYS_kill, s.program, SIGKILL);  // as the parent-death signal would
    // What the program left lives on, in its namespace, until it ends.
    if (s.pid_namespace) {
      siginfo_t info;
      while (sys_retry(SYS_waitid, P_ALL, 0, &info, WEXITED, nullptr) == 0) {
      }
    }
  }
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

bool next_command(State& s, CommandRecord& c, int flags) {
  long n = sys_retry(SYS_recvfrom, s.link, &c, sizeof c, flags, nullptr, nullptr);
  if (n < 0 && errno == EAGAIN) return false;
  if (n != static_cast<long>(sizeof c)) on_close(s);
  return true;
}

// Until the client holds the program by its pidfd, nothing is reaped: the
// program's number stays its own.
void wait_for_go(State& s) {
  for (;;) {
    CommandRecord c;
    next_command(s, c, 0);
    if (c.command == Command::Go) return;
    if (c.command == Command::KillOnClose) s.kill_on_close = true;
    if (c.command == Command::NoKillOnClose) s.kill_on_close = false;
  }
}

[[noreturn]] void serve(State& s) {
  for (;;) {
    pollfd fds[2] = {{s.link, POLLIN, 0}, {s.sigfd, POLLIN, 0}};
    if (raw::poll_fds(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      wait_for_child_event(s, 0);
      reap_ended(s);
    }
    if (fds[0].revents == 0) continue;
    CommandRecord c;
    if (!next_command(s, c, MSG_DONTWAIT)) continue;
    switch (c.command) {
      case Command::KillOnClose:
        s.kill_on_close = true;
        break;
      case Command::NoKillOnClose:
        s.kill_on_close = false;
        break;
      case Command::EndTree: {
        end_tree(s);
        EventRecord e{Event::TreeEnded, 0, 0, 0, c.seq};
        send_event(s, e);
        break;
      }
      case Command::Go:
      case Command::Order:
      case Command::MakeSpare:
        break;
    }
  }
}

struct ProgramStart {
  const Start* start;
  const Program* program;
  int reaper;
  int link;
};

// The stack the program's process runs on until its exec.
[[maybe_unused]] constexpr std::size_t kProgramStack = 256 * 1024;

int program_main(void* arg) {
  const auto& ps = *static_cast<const ProgramStart*>(arg);
  // The program's process hands itself to the client first, before it
  // runs anything of its own: a program that kills or stops a fallback
  // reaper at once cannot keep it from the client. (Without a pidfd the
  // record comes alone, and the spawn fails.) A gated program names itself
  // on its report pipe instead.
  if (!ps.program->rules.gated) {
    const int self = static_cast<int>(sys(SYS_pidfd_open, sys(SYS_getpid), 0));
    send_started(ps.link, self);
    if (self >= 0) raw::close_fd(self);
  }
  ps.start->start_program(*ps.program, ps.reaper);
  _exit(127);  // it execs or exits; never falls back into the reaper
}

bool write_text(const char* path, const char* text, std::size_t len) {
  int fd = raw::open_path(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = raw::write_all(fd, text, len);
  int e = errno;
  raw::close_fd(fd);
  errno = e;
  return ok;
}

// "<id> <id> 1" into `out`.
std::size_t identity_map(char* out, unsigned id) {
  std::size_t n = raw::put_decimal(out, id);
  out[n++] = ' ';
  n += raw::put_decimal(out + n, id);
  out[n++] = ' ';
  out[n++] = '1';
  return n;
}

// A step of the reaper's own set-up that failed, with its errno.
struct SetupFailure {
  int step = 0;
  int err = 0;
};

// Signals, namespaces, the parent's death and a session of its own: the
// first step that failed, or none.
SetupFailure set_up_self(const Start& st) {
  // Every signal but SIGCHLD (read from a signalfd) is ignored: nothing
  // meant for the client's terminal or group ends the reaper before the
  // tree it holds, and as the first process of a namespace it then gets
  // nothing at all from inside (the kernel drops what it does not handle,
  // SIGKILL and SIGSTOP included). Signals stay blocked until then.
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::sigaction(sig, &act, nullptr);
  }
  act.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &act, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  if (st.user_namespace) {
    if (int e = map_own_ids(st.uid, st.gid); e != 0) return {kStepIdMap, e};
  }
  if (st.pid_namespace) {
    if (int e = mount_own_proc(); e != 0) return {kStepProc, e};
  }
  if (st.pid_namespace) {
    // Ends with the client however it ends, and the namespace with it; the
    // client's death before this line shows as the end of the socket.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  } else if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return {kStepSubreaper, errno};
  }
  ::setsid();
  return {};
}

// Whether [at, at + len) lies inside a blob of `size` bytes.
bool inside(std::uint64_t at, std::uint64_t len, std::uint64_t size) { return at <= size && len <= size - at; }

// Turns the offset array at `at` into pointers into `base`, in place (an
// offset and a pointer are both eight bytes); false when it leaves the blob.
bool fix_array(char* base, std::uint64_t size, std::uint64_t at) {
  static_assert(sizeof(std::uint64_t) == sizeof(char*));
  if (at % sizeof(std::uint64_t) != 0) return false;
  for (std::uint64_t i = 0;; ++i) {
    const std::uint64_t slot = at + i * sizeof(std::uint64_t);
    if (!inside(slot, sizeof(std::uint64_t), size)) return false;
    std::uint64_t off = 0;
    std::memcpy(&off, base + slot, sizeof off);
    char* p = nullptr;
    if (off != 0) {
      if (off <= sizeof(OrderBlob) || off >= size) return false;
      p = base + off;
    }
    std::memcpy(base + slot, &p, sizeof p);
    if (off == 0) return true;
  }
}

// A spare's order: its descriptors (`fds`, kOrderFds slots, -1 where none
// came) and its program, read from the blob into memory of the reaper's own.
// False when the client's end closed instead, or the order is unreadable.
bool receive_order(int link, int (&fds)[kOrderFds], Program& prog) {
  for (int& fd : fds) fd = -1;
  CommandRecord c{};
  iovec iov{&c, sizeof c};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kOrderFds)] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  long n = sys_retry(SYS_recvmsg, link, &m, MSG_CMSG_CLOEXEC);
  for (cmsghdr* h = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; h != nullptr; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    const auto count = static_cast<int>((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count && i < kOrderFds; ++i) std::memcpy(&fds[i], CMSG_DATA(h) + i * sizeof(int), sizeof(int));
  }
  if (n != static_cast<long>(sizeof c) || c.command != Command::Order) return false;
  for (int i = 0; i < kOrderGate; ++i) {
    if (fds[i] < 0) return false;
  }
  const long size = sys(SYS_lseek, fds[kOrderBlob], 0, SEEK_END);
  if (size < static_cast<long>(sizeof(OrderBlob)) || size > (64L << 20)) return false;
  const auto len = static_cast<std::uint64_t>(size);
  long map = sys(SYS_mmap, nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fds[kOrderBlob], 0);
  if (map == -1) return false;
  char* base = reinterpret_cast<char*>(map);
  OrderBlob head;
  std::memcpy(&head, base, sizeof head);
  if (head.size != len || base[len - 1] != '\0') return false;
  if (!fix_array(base, len, head.candidates) || !fix_array(base, len, head.argv) || !fix_array(base, len, head.envp)) {
    return false;
  }
  if (head.cwd != 0 && (head.cwd <= sizeof(OrderBlob) || head.cwd >= len)) return false;
  prog.candidates = reinterpret_cast<const char* const*>(base + head.candidates);
  prog.argv = reinterpret_cast<char* const*>(base + head.argv);
  prog.envp = reinterpret_cast<char* const*>(base + head.envp);
  prog.cwd = head.cwd != 0 ? base + head.cwd : nullptr;
  prog.cwd_fd = fds[kOrderCwd];
  for (int i = 0; i < 3; ++i) prog.stdio[i] = fds[kOrderStdin + i];
  prog.rules = head.rules;
  prog.gate_fd = fds[kOrderGate];
  if (prog.rules.gated && prog.gate_fd < 0) return false;
  prog.report_fd = fds[kOrderReport];
  return true;
}

// From the program's fork to serving: the program runs under this reaper,
// which holds nothing of the client's afterwards.
[[noreturn]] void start_and_serve(const Start& st, const Program& prog, int link, int exit_notice) {
  // The program shares this memory until its exec (as posix_spawn does), so
  // the client's page tables are not copied a second time. It runs on a
  // stack of its own, given back once it has exec'd: the reaper is held
  // still until then.
  ProgramStart ps{&st, &prog, static_cast<int>(sys(SYS_getpid)), link};
#if VT_ADDRESS_SANITIZER
  // The sanitizers cannot follow a process that runs in this memory on a
  // stack of its own: their build copies the reaper instead, by the bare
  // system call (a reaper made by one has no sanitizer locks to take: they
  // may have been copied held).
  pid_t program = static_cast<pid_t>(sys(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program == 0) program_main(&ps);
  if (program < 0) fail(prog.report_fd, kStepFork, errno);
#else
  long stack =
      sys(SYS_mmap, nullptr, kProgramStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == -1) fail(prog.report_fd, kStepFork, errno);
  pid_t program =
      ::clone(program_main, reinterpret_cast<char*>(stack) + kProgramStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &ps);
  if (program < 0) fail(prog.report_fd, kStepFork, errno);
  sys(SYS_munmap, stack, kProgramStack);
#endif

  // The program's descriptors go first, so that its pipes end with its own
  // copies and the report pipe shows its exec to the client at once. Only
  // a gated program's Started record comes from here (the client passes
  // over it): any other program sent its own.
  const bool gated = prog.rules.gated;
  const int pidfd = gated ? static_cast<int>(sys(SYS_pidfd_open, program, 0)) : -1;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  const int early[7] = {0, 1, 2, link, exit_notice, sigfd, pidfd};
  raw::close_all_but(early, 7);
  if (gated) send_started(link, pidfd);
  if (pidfd >= 0) raw::close_fd(pidfd);

  // Hold nothing of the client's (a spare gave its memory back already).
  int keep_after[3] = {link, sigfd, exit_notice};
  if (st.program != nullptr) raw::detach_from_client("vt-job-reaper", keep_after, 3);
  State s{keep_after[0], keep_after[1], keep_after[2], program, false, false, st.pid_namespace};
  if (s.sigfd < 0) on_close(s);

  wait_for_go(s);
  serve(s);
}

}  // namespace

int map_own_ids(unsigned uid, unsigned gid) {
  char line[64];
  // Older kernels have no setgroups file; they need no denial either.
  if (!write_text("/proc/self/setgroups", "deny", 4) && errno != ENOENT) return errno;
  if (!write_text("/proc/self/gid_map", line, identity_map(line, gid))) return errno;
  if (!write_text("/proc/self/uid_map", line, identity_map(line, uid))) return errno;
  return 0;
}

int mount_own_proc() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
  return 0;
}

void run(const Start& st) {
  const SetupFailure failed = set_up_self(st);
  if (st.program == nullptr) {
    // A spare: it gives back the client's memory now, as it may wait long,
    // and a failure of its set-up is told to the program it is given.
    int link = st.link;
    raw::detach_from_client("vt-job-reaper", &link, 1);
    ::prctl(PR_SET_DUMPABLE, 0);
    int fds[kOrderFds];
    Program prog{};
    if (!receive_order(link, fds, prog)) sys(SYS_exit_group, 127);
    EventRecord taken{Event::Accepted, 0, 0, 0, 0};
    sys_retry(SYS_sendto, link, &taken, sizeof taken, MSG_NOSIGNAL, nullptr, 0);
    if (failed.step != 0) fail(prog.report_fd, failed.step, failed.err);
    start_and_serve(st, prog, link, fds[kOrderNotice]);
  }
  if (failed.step != 0) fail(st.program->report_fd, failed.step, failed.err);

  int keep[16];
  int n = 0;
  for (int fd : {0, 1, 2, st.link, st.program->report_fd, st.exit_notice}) keep[n++] = fd;
  for (int i = 0; i < st.keep_count && n < 16; ++i) keep[n++] = st.keep[i];
  raw::close_all_but(keep, n);
  // The client died while this process was made: nobody holds it. (The
  // parent of a namespace's first process is outside it, never seen.)
  if (!st.pid_namespace && ::getppid() != st.client_pid) sys(SYS_exit_group, 127);
  // Nothing the program runs may trace this process or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  start_and_serve(st, *st.program, st.link, st.exit_notice);
}

namespace {

void answer_maker(int link, int pid, int err, int fd) {
  MadeSpare a{pid, err};
  send_with_fd(link, &a, sizeof a, fd);
}

}  // namespace

void run_maker(int client_pid, int link, unsigned long clone_flags, const Start& spare) {
  // Signals stay blocked as on the spawner thread; nothing is its child.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != client_pid) sys(SYS_exit_group, 127);
  raw::detach_from_client("vt-reaper-maker", &link, 1);
  // Dumpable as the client is (it is a copy of it): a spare of an ordinary
  // user's client could not write its own id maps otherwise. No program
  // can name this process: each runs in a PID namespace of its own.
  for (;;) {
    CommandRecord c{};
    long n = sys_retry(SYS_recvfrom, link, &c, sizeof c, 0, nullptr, nullptr);
    if (n != static_cast<long>(sizeof c)) sys(SYS_exit_group, 0);
    if (c.command != Command::MakeSpare) continue;
    int pair[2];
    if (sys(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      answer_maker(link, 0, errno, -1);
      continue;
    }
    long pid = sys(SYS_clone, clone_flags | CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
      raw::close_fd(pair[0]);
      raw::close_fd(link);
      Start st = spare;
      st.link = pair[1];
      run(st);
    }
    const int err = pid < 0 ? errno : 0;
    raw::close_fd(pair[1]);
    answer_maker(link, pid < 0 ? 0 : static_cast<int>(pid), err, pid < 0 ? -1 : pair[0]);
    raw::close_fd(pair[0]);
  }
}

}  // namespace vt::platform::reaper
