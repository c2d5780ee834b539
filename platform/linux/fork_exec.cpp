// The fork-and-exec path: the spawn's preparation, the reaper's fork (or a
// spare's order), the program's way to its exec, and detached starts.
#include "platform/linux/fork_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/linux/process_slot.hpp"
#include "platform/linux/process_table.hpp"
#include "platform/linux/spare_reapers.hpp"
#include "platform/linux/spawner_thread.hpp"
#include "platform/small_file.hpp"

namespace vt::platform::spawning {

namespace {

// The steps a spawn report names: "ready" or the one that failed.
enum class Step : int {
  Ready = 0,
  Setsid,
  Pdeathsig,
  Stdio,
  Rlimit,
  Chdir,
  CloseRange,
  Exec,
  Subreaper = reaper::kStepSubreaper,
  Fork = reaper::kStepFork,
  IdMap = reaper::kStepIdMap,
  Proc = reaper::kStepProc,
};

using Report = reaper::SpawnReport;

const char* step_name(int step) {
  switch (static_cast<Step>(step)) {
    case Step::Ready:
      return "fork";
    case Step::Setsid:
      return "setsid";
    case Step::Pdeathsig:
      return "prctl(PR_SET_PDEATHSIG)";
    case Step::Stdio:
      return "dup2";
    case Step::Rlimit:
      return "setrlimit";
    case Step::Chdir:
      return "chdir";
    case Step::CloseRange:
      return "close_range";
    case Step::Exec:
      return "execve";
    case Step::Proc:
      return "mount(proc)";
    case Step::Subreaper:
      return "prctl(PR_SET_CHILD_SUBREAPER)";
    case Step::Fork:
      return "fork";
    case Step::IdMap:
      return "uid_map";
  }
  return "spawn";
}

std::string default_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string s(n, '\0');
  ::confstr(_CS_PATH, s.data(), n);
  s.resize(n - 1);
  return s;
}

std::vector<std::string> exec_candidates(const SpawnSpec& desc) {
  if (desc.program.find('/') != std::string::npos) return {desc.program};
  std::string path;
  bool found = false;
  for (const auto& [k, v] : desc.env) {
    if (k == "PATH") {
      path = v;
      found = true;
      break;
    }
  }
  if (!found) path = default_path();
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    // An empty entry would mean the current folder; never search it.
    if (!dir.empty()) out.push_back(dir + (dir.back() == '/' ? "" : "/") + desc.program);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

// The lower of the requested limit and the current hard limit (raising a
// hard limit needs privileges and is never what a limit asks for).
rlimit capped_limit(__rlimit_resource_t resource, std::uint64_t want) {
  rlimit cur{};
  ::getrlimit(resource, &cur);
  rlim_t v = want >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<rlim_t>(want);
  if (cur.rlim_max != RLIM_INFINITY && v > cur.rlim_max) v = cur.rlim_max;
  return rlimit{v, v};
}

SysResult<void> prepare(const SpawnSpec& desc, Prepared& p) {
  if (desc.program.empty()) return std::unexpected(SysError{"execve", ENOENT, desc.program});
  p.candidates = exec_candidates(desc);
  if (p.candidates.empty()) return std::unexpected(SysError{"execve", ENOENT, desc.program});
  for (const auto& c : p.candidates) p.candidate_ptrs.push_back(c.c_str());
  p.candidate_ptrs.push_back(nullptr);
  p.arg_strings.push_back(desc.program);
  p.arg_strings.insert(p.arg_strings.end(), desc.args.begin(), desc.args.end());
  for (const auto& [k, v] : desc.env) p.env_strings.push_back(k + "=" + v);
  for (auto& s : p.arg_strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_strings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  if (desc.cwd_dir) {
    p.cwd_dir.reset(::fcntl(desc.cwd_dir->native(), F_DUPFD_CLOEXEC, 3));
    if (!p.cwd_dir) return std::unexpected(SysError::last("fcntl"));
  } else if (desc.cwd) {
    p.cwd = desc.cwd->string();
    p.has_cwd = true;
  }
  const Stdio modes[3] = {desc.stdin_mode, desc.stdout_mode, desc.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      if (!p.devnull) {
        p.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!p.devnull) return std::unexpected(SysError::last("open", "/dev/null"));
      }
      p.child_end[i].reset(::fcntl(p.devnull.get(), F_DUPFD_CLOEXEC, 3));
      if (!p.child_end[i]) return std::unexpected(SysError::last("fcntl"));
    } else if (modes[i] == Stdio::Pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
      // stdin: the child reads; stdout/stderr: the child writes.
      p.child_end[i].reset(i == 0 ? fds[0] : fds[1]);
      p.parent_end[i].reset(i == 0 ? fds[1] : fds[0]);
    }
  }
  if (desc.limits.cpu_secs) {
    p.has_cpu = true;
    p.cpu = capped_limit(RLIMIT_CPU, *desc.limits.cpu_secs);
  }
  if (desc.limits.data_bytes) {
    p.has_data = true;
    p.data = capped_limit(RLIMIT_DATA, *desc.limits.data_bytes);
  }
  // The reaper, the namespace's first process, is one of the tasks counted.
  if (desc.limits.processes) p.nproc_wanted = capped_limit(RLIMIT_NPROC, std::uint64_t{*desc.limits.processes} + 1);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20));
  }
  p.client = ::getpid();
  return {};
}

void write_all(int fd, const void* data, std::size_t len) {
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, at, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fail_child(int err_fd, Step step, int err) {
  Report r{static_cast<int>(step), err, 0};
  write_all(err_fd, &r, sizeof r);
  ::_exit(127);
}

// The program's process from its standard descriptors to the exec:
// async-signal-safe calls only. Every signal is blocked on entry.
[[noreturn]] void exec_program(const reaper::Program& p) {
  int err_fd = p.report_fd;
  // Keep every source above the standard slots so dup2 never clobbers one.
  if (err_fd < 3) {
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) ::_exit(127);
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = p.stdio[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail_child(err_fd, Step::Stdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail_child(err_fd, Step::Stdio, errno);
  }

  const reaper::ProgramRules& r = p.rules;
  if (r.has_cpu && ::setrlimit(RLIMIT_CPU, &r.cpu) != 0) fail_child(err_fd, Step::Rlimit, errno);
  if (r.has_data && ::setrlimit(RLIMIT_DATA, &r.data) != 0) fail_child(err_fd, Step::Rlimit, errno);
  if (r.has_nproc && ::setrlimit(RLIMIT_NPROC, &r.nproc) != 0) fail_child(err_fd, Step::Rlimit, errno);
  if (p.cwd_fd >= 0 && ::fchdir(p.cwd_fd) != 0) fail_child(err_fd, Step::Chdir, errno);
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) fail_child(err_fd, Step::Chdir, errno);

  // Close everything but the standard three and the report pipe (which
  // closes itself at exec).
  bool closed = true;
  if (err_fd > 3 && ::close_range(3, static_cast<unsigned>(err_fd - 1), 0) != 0) closed = false;
  if (closed && ::close_range(static_cast<unsigned>(err_fd + 1), ~0U, 0) != 0) closed = false;
  if (!closed) {
    if (errno != ENOSYS) fail_child(err_fd, Step::CloseRange, errno);
    for (int fd = 3; fd < r.max_fd; ++fd) {
      if (fd != err_fd) ::close(fd);
    }
  }

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The search rules of execvp: a name that is missing in one folder is
  // looked for in the next; a folder that refuses access is remembered.
  int err = ENOENT;
  bool eacces = false;
  for (const char* const* c = p.candidates; *c != nullptr; ++c) {
    ::execve(*c, p.argv, p.envp);
    err = errno;
    if (err == EACCES) {
      eacces = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      fail_child(err_fd, Step::Exec, err);
    }
  }
  fail_child(err_fd, Step::Exec, eacces ? EACCES : err);
}

}  // namespace

// Runs in the program's process, forked by its reaper (`parent`):
// async-signal-safe calls only.
[[noreturn]] void start_program(const reaper::Program& p, int parent) {
  const int err_fd = p.report_fd;
  if (::setsid() < 0) fail_child(err_fd, Step::Setsid, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(err_fd, Step::Pdeathsig, errno);
  // The reaper may have died before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Wait until the client has admitted us (a cgroup), where it must be
  // before anything of ours runs: it learns our number from us first (in a
  // namespace of its own, the namespace's number).
  if (p.rules.gated) {
    Report ready{static_cast<int>(Step::Ready), 0, ::getpid()};
    write_all(err_fd, &ready, sizeof ready);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(p.gate_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }

  exec_program(p);
}

reaper::ProgramRules rules_of(const Prepared& p) {
  return {p.max_fd, p.gated, p.has_cpu, p.has_data, p.has_nproc, p.cpu, p.data, p.nproc};
}

namespace {

// The program as plain memory over `p`, which outlives it.
reaper::Program view_of(const Prepared& p, int gate_fd, int report_fd) {
  reaper::Program v{};
  v.candidates = p.candidate_ptrs.data();
  v.argv = p.argv.data();
  v.envp = p.envp.data();
  v.cwd = p.has_cwd ? p.cwd.c_str() : nullptr;
  v.cwd_fd = p.cwd_dir ? p.cwd_dir.get() : -1;
  for (int i = 0; i < 3; ++i) v.stdio[i] = p.child_end[i].get();
  v.gate_fd = gate_fd;
  v.report_fd = report_fd;
  v.rules = rules_of(p);
  return v;
}

bool read_report(int fd, Report& r) {
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof r;
}

// Ends and reaps the reaper of a spawn that failed (a namespace's first
// process would otherwise stay for whatever the program left).
void reap_failed(const UniqueFd& reaper_pidfd) {
  (void)::syscall(SYS_pidfd_send_signal, reaper_pidfd.get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(reaper_pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The last number on the line of `text` that starts with `key` (a /proc
// status or fdinfo text), 0 when there is none.
int last_number_of(const std::string& text, std::string_view key) {
  std::size_t at = text.starts_with(key) ? 0 : text.find("\n" + std::string(key));
  if (at == std::string::npos) return 0;
  if (text[at] == '\n') ++at;
  at += key.size();
  auto end = text.find('\n', at);
  std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
  auto last = line.find_last_of(" \t");
  line.remove_prefix(last == std::string_view::npos ? 0 : last + 1);
  int v = 0;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  return ec == std::errc() && ptr == line.data() + line.size() ? v : 0;
}

// The innermost number of `pid` (the last of its NSpid), 0 when unreadable.
int namespace_pid(int pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  return text ? last_number_of(*text, "NSpid:") : 0;
}

// The number the process of `pidfd` has for the client; 0 when it has been
// reaped or is unknown.
int pid_of_pidfd(int pidfd) {
  auto text = read_small_file("/proc/self/fdinfo/" + std::to_string(pidfd), 64 * 1024);
  if (!text) return 0;
  int pid = last_number_of(*text, "Pid:");
  return pid > 0 ? pid : 0;
}

}  // namespace

// Until `fd` is readable, at most `ms`; false on a time-out. While it
// waits, the process of `wake` (a pidfd, or -1) is continued now and then.
bool readable_within(int fd, int ms, int wake) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const long long slice = wake >= 0 ? std::min<long long>(left, kWakeEveryMs) : left;
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(slice, 0)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (wake >= 0) (void)::syscall(SYS_pidfd_send_signal, wake, SIGCONT, nullptr, 0);
    if (r == 0 && left <= slice) return false;
  }
}

// One record from `link` into `record` (its length, or -1 with errno),
// with the descriptor that rode along, if any, in `fd`.
ssize_t recv_with_fd(int link, void* record, std::size_t len, UniqueFd& fd) {
  iovec iov{record, len};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(link, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      fd.reset(got);
    }
  }
  return n;
}

namespace {

// The reaper's Started record: the program's pidfd, or none when the reaper
// ended before it had one (its report then says why) or did not answer.
UniqueFd receive_started(int link) {
  if (!readable_within(link, kAnswerWaitMs)) return {};
  reaper::EventRecord e{};
  UniqueFd fd;
  const ssize_t n = recv_with_fd(link, &e, sizeof e, fd);
  if (n != static_cast<ssize_t>(sizeof e) || e.event != reaper::Event::Started) fd.reset();
  return fd;
}

// On the spawner thread: the reaper's fork, and nothing that waits for it.
SysResult<Forked> fork_reaper(Prepared& p, const std::string& program, TreeForm want) {
  // The namespace form's reaper is made ahead; the fallback's is forked
  // for its program.
  if (want == TreeForm::Sealed) {
    auto& q = **spawner();
    std::lock_guard lk(q.spare_mu);
    if (const unsigned long ns = namespace_flags(q); ns != 0) return order_spare(q, ns, p, program);
  }
  p.pid_namespace = false;
  int gate[2] = {-1, -1}, report[2], link[2], notice[2];
  // Only a gated program waits for a word before its exec.
  if (p.gated && ::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd gate_rd(gate[0]), gate_wr(gate[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd report_rd(report[0]), report_wr(report[1]);
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) {
    return std::unexpected(SysError::last("socketpair"));
  }
  UniqueFd link_ours(link[0]), link_reaper(link[1]);
  if (::pipe2(notice, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd notice_rd(notice[0]), notice_wr(notice[1]);

  const reaper::Program program_view = view_of(p, gate_rd.get(), report_wr.get());
  int keep[7] = {gate_rd.get(), report_wr.get(), p.devnull.get()};
  for (int i = 0; i < 3; ++i) keep[3 + i] = p.child_end[i].get();
  keep[6] = p.cwd_dir.get();
  const reaper::Start start{p.client, link_reaper.get(), &program_view, notice_wr.get(), keep, 7, false, false, 0,
                            0,        &start_program};

  pid_t rpid = ::fork();
  if (rpid < 0) return std::unexpected(SysError::last("fork"));
  if (rpid == 0) reaper::run(start);

  for (auto& fd : p.child_end) fd.reset();
  // Our own unreaped child: the pidfd is the reaper's.
  UniqueFd reaper_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, rpid, 0)));
  if (!reaper_pidfd) {
    SysError e = SysError::last("pidfd_open", program);
    ::kill(rpid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(rpid), &info, WEXITED);
    return std::unexpected(e);
  }
  Forked f;
  f.rpid = rpid;
  f.reaper_pidfd = std::move(reaper_pidfd);
  f.link = std::move(link_ours);
  f.report = std::move(report_rd);
  f.notice = std::move(notice_rd);
  f.gate = std::move(gate_wr);
  f.form = TreeForm::Shared;
  return f;
}

// From the fork to the program's exec: on the spawner thread for a gated
// program, on the caller's otherwise (its waits then run beside the
// spawner's hand-back rather than after it).
SysResult<Child> take_program(Forked f, Prepared& p, const std::string& program, const AdmitFn* admit) {
  // The reaper kills a program it holds once its socket closes.
  auto give_up = [&](SysError e) -> SysResult<Child> {
    f.link.reset();
    reap_failed(f.reaper_pidfd);
    return std::unexpected(std::move(e));
  };

  // The reaper reaps nothing before Go: the program's number is its own
  // until then, and so is the start time read below.
  Report r{};
  UniqueFd pidfd;
  int pid = 0;
  if (p.gated) {
    // Held at its gate, before its exec: the reaper has not come back from
    // starting it, so the program names itself. Inside a namespace it knows
    // only the namespace's number: the client's is that of the reaper's
    // child with it (its orphans may be the reaper's children by now too).
    if (!read_report(f.report.get(), r) || r.step != static_cast<int>(Step::Ready)) {
      if (r.step == static_cast<int>(Step::Ready)) return give_up(SysError{"fork", ECHILD, program});
      return give_up(SysError{step_name(r.step), r.err, program});
    }
    pid = r.pid;
    if (p.pid_namespace) {
      pid = 0;
      for (int kid : child_pids(f.rpid)) {
        if (namespace_pid(kid) == r.pid) pid = kid;
      }
      if (pid == 0) return give_up(SysError{"fork", ECHILD, program});
    }
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return give_up(SysError::last("pidfd_open", program));
  } else {
    // The program hands itself over first thing; whether its exec worked
    // follows on the report pipe.
    pidfd = receive_started(f.link.get());
    if (pidfd) pid = pid_of_pidfd(pidfd.get());
    if (pid == 0) {
      f.link.reset();
      reap_failed(f.reaper_pidfd);
      if (read_report(f.report.get(), r)) return std::unexpected(SysError{step_name(r.step), r.err, program});
      return std::unexpected(SysError{"fork", ECHILD, program});
    }
  }
  std::uint64_t started = 0;
  if (auto info = read_process(pid)) started = info->start_time;
  const int reaper_pidfd = f.reaper_pidfd.get();  // the slot's from here, which outlives its use below
  auto slot =
      std::make_shared<ProcessSlot>(pid, std::move(pidfd), started,
                                    ProcessSlot::Reaper{f.rpid, std::move(f.reaper_pidfd), std::move(f.link)}, f.form);

  // Dropping the slot on a failure closes the reaper's socket: it kills the
  // program, which never ran, and ends.
  if (admit != nullptr) {
    if (auto ok = (*admit)(slot); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = slot->start(); !ok) return std::unexpected(ok.error());
  if (p.gated) {
    // A program that died before reading gets EPIPE here (SIGPIPE is
    // blocked on this thread); its end shows up below. Its Started record
    // is left to the slot, which passes over it.
    write_all(f.gate.get(), "g", 1);
    f.gate.reset();
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }

  // The pipe ends at the exec; a record names the step that failed. The
  // reaper holds a copy of it until it has come back from starting the
  // program: a program that stopped a fallback reaper at once would hold
  // this read, so the reaper is woken while it is waited for.
  while (!readable_within(f.report.get(), kWakeEveryMs, reaper_pidfd)) {
  }
  if (read_report(f.report.get(), r)) {
    (void)slot->reap();
    return std::unexpected(SysError{step_name(r.step), r.err, program});
  }
  slot->mark_exec_done();
  return Child(std::move(slot), std::move(p.parent_end[0]), std::move(p.parent_end[1]), std::move(p.parent_end[2]),
               std::move(f.notice));
}

SysResult<Child> spawn_impl(const SpawnSpec& desc, const AdmitFn* admit, bool admit_before_exec) {
  Prepared p;
  if (auto ok = prepare(desc, p); !ok) return std::unexpected(ok.error());
  p.gated = admit != nullptr && admit_before_exec;
  std::optional<SysResult<Forked>> forked;
  std::optional<SysResult<Child>> out;
  // A gated program is taken on the spawner thread (see take_program).
  if (!p.gated && desc.form == TreeForm::Sealed) forked = order_here(p, desc.program);
  auto ran = forked ? SysResult<void>{} : run_on_spawner([&] {
    forked.emplace(fork_reaper(p, desc.program, desc.form));
    // The gate is written while SIGPIPE is blocked, as on the spawner thread.
    if (p.gated && *forked) out.emplace(take_program(std::move(**forked), p, desc.program, admit));
  });
  if (!ran) return std::unexpected(ran.error());
  if (out) {
    if (p.pid_namespace) refill_spare();
    return std::move(*out);
  }
  if (!*forked) return std::unexpected(forked->error());
  auto child = take_program(std::move(**forked), p, desc.program, admit);
  if (p.pid_namespace) refill_spare();
  return child;
}

// --- Detached starts ------------------------------------------------------

// The program's process of a detached start, forked by the middle process:
// a session of its own, no parent-death signal (a fork starts without one),
// then the same way to the exec as every program.
[[noreturn]] void run_detached(const Prepared& p, int err_fd) {
  if (::setsid() < 0) fail_child(err_fd, Step::Setsid, errno);
  exec_program(view_of(p, -1, err_fd));
}

// The middle process: forks the program and ends at once, so that the
// program is nobody's child (the system's reaper adopts it) and the client
// reaps only this short-lived process.
[[noreturn]] void run_middle(const Prepared& p, int err_fd) {
  pid_t pid = ::fork();
  if (pid < 0) fail_child(err_fd, Step::Fork, errno);
  if (pid == 0) run_detached(p, err_fd);
  Report ready{static_cast<int>(Step::Ready), 0, pid};
  write_all(err_fd, &ready, sizeof ready);
  ::_exit(0);
}

// spawn_detached: under no reaper and with no parent-death signal. The
// client forks a middle process that forks the program and ends at once;
// the client reaps that one by its number, and the program, orphaned, is
// adopted by the system's reaper (or the nearest subreaper above the
// client), so nothing of the client ever waits for it.
SysResult<int> start_detached(const SpawnSpec& desc) {
  // Nobody would read a pipe, and an inherited terminal would tie the
  // program to the client's session.
  for (Stdio m : {desc.stdin_mode, desc.stdout_mode, desc.stderr_mode}) {
    if (m != Stdio::Null) return std::unexpected(SysError{"spawn_detached", EINVAL, desc.program});
  }
  Prepared p;
  if (auto ok = prepare(desc, p); !ok) return std::unexpected(ok.error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd report_rd(report[0]), report_wr(report[1]);

  // No handler of the client's may run in the copies before their exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t middle = ::fork();
  if (middle == 0) run_middle(p, report_wr.get());
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_wr.reset();
  if (middle < 0) return std::unexpected(SysError{"fork", fork_err, desc.program});

  // By its own number only; ECHILD (SIGCHLD ignored) means it is gone too.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // First record: the program's number, or why the middle process could not
  // fork. Then the end of the pipe at the exec, or the failed step.
  Report r{};
  if (!read_report(report_rd.get(), r)) return std::unexpected(SysError{"fork", ECHILD, desc.program});
  if (r.step != static_cast<int>(Step::Ready)) return std::unexpected(SysError{step_name(r.step), r.err, desc.program});
  const int pid = r.pid;
  if (read_report(report_rd.get(), r)) return std::unexpected(SysError{step_name(r.step), r.err, desc.program});
  return pid;
}

}  // namespace

}  // namespace vt::platform::spawning

namespace vt::platform {

SysResult<int> spawn_detached(const SpawnSpec& desc) { return spawning::start_detached(desc); }

SysResult<Child> spawn(const SpawnSpec& desc) { return spawning::spawn_impl(desc, nullptr, false); }

SysResult<Child> spawn(const SpawnSpec& desc, const AdmitFn& admit, bool admit_before_exec) {
  return spawning::spawn_impl(desc, &admit, admit_before_exec);
}

}  // namespace vt::platform
