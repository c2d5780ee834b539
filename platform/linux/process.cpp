// Spawning on the one spawner thread, and reaping by pidfd.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

namespace vt::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// --- ProcessSlot -------------------------------------------------------------

namespace {

// waitid through the raw call: glibc's wrapper drops the rusage argument.
int waitid_rusage(idtype_t type, int id, siginfo_t* info, int options, rusage* ru) {
  return static_cast<int>(::syscall(SYS_waitid, type, id, info, options, ru));
}

}  // namespace

ProcessSlot::ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time)
    : pid_(pid), pidfd_(std::move(pidfd)), start_time_(start_time) {}

bool ProcessSlot::reaped() const {
  std::lock_guard lk(mu_);
  return status_.has_value();
}

std::optional<ExitStatus> ProcessSlot::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void ProcessSlot::set_job_exit_code(int code) {
  std::lock_guard lk(mu_);
  if (!status_) job_exit_code_ = code;
}

SysResult<void> ProcessSlot::kill() {
  std::lock_guard lk(mu_);
  if (status_) return {};
  int r = pidfd_ ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0))
                 : ::kill(pid_, SIGKILL);
  if (r != 0 && errno != ESRCH) return std::unexpected(SysError::last("kill"));
  return {};
}

SysResult<void> ProcessSlot::kill_group() {
  std::lock_guard lk(mu_);
  if (status_) return {};
  // Unreaped, the leader holds its pid and so its group id: the group cannot
  // be a recycled one.
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(SysError::last("killpg"));
  return {};
}

SysResult<std::optional<ExitStatus>> ProcessSlot::reap_locked(bool block) {
  if (status_) return status_;
  siginfo_t info{};
  rusage ru{};
  int opts = WEXITED | (block ? 0 : WNOHANG);
  int r = pidfd_ ? waitid_rusage(P_PIDFD, pidfd_.get(), &info, opts, &ru)
                 : waitid_rusage(P_PID, pid_, &info, opts, &ru);
  if (r != 0) {
    if (errno == EINTR) return std::optional<ExitStatus>{};
    SysError e = SysError::last("waitid");
    // Reaped behind our back: never signal that pid again.
    if (e.err == ECHILD) status_ = ExitStatus{};
    return std::unexpected(e);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    if (info.si_status == SIGKILL && job_exit_code_) st.code = job_exit_code_;
  }
  st.user_time = std::chrono::seconds(ru.ru_utime.tv_sec) + std::chrono::microseconds(ru.ru_utime.tv_usec);
  status_ = st;
  return status_;
}

SysResult<std::optional<ExitStatus>> ProcessSlot::try_reap() {
  std::lock_guard lk(mu_);
  return reap_locked(false);
}

SysResult<ExitStatus> ProcessSlot::reap() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (status_) return *status_;
    }
    // Wait without reaping and without the lock, so that kills and other
    // reapers are never held up by a blocked waiter.
    siginfo_t info{};
    int r = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT)
                   : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    std::lock_guard lk(mu_);
    if (status_) return *status_;
    if (r != 0 && errno == EINTR) continue;
    auto got = reap_locked(false);
    if (!got) return std::unexpected(got.error());
    if (*got) return **got;
  }
}

SysResult<std::optional<ExitStatus>> ProcessSlot::reap_within(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = try_reap();
    if (!got || *got) return got;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// --- Child -------------------------------------------------------------------

Child::Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err)
    : slot_(std::move(slot)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::~Child() { discard(); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    discard();
    slot_ = std::move(o.slot_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

void Child::discard() {
  if (!slot_ || slot_->reaped()) return;
  // The whole group: what the child started would otherwise live on as our
  // orphans.
  (void)slot_->kill_group();
  (void)slot_->reap();
}

SysResult<void> Child::kill() {
  if (!slot_) return std::unexpected(SysError{"kill", ESRCH, {}});
  return slot_->kill();
}

SysResult<ExitStatus> Child::wait() {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->reap();
}

SysResult<std::optional<ExitStatus>> Child::try_wait() {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->try_reap();
}

SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!slot_) return std::unexpected(SysError{"waitid", ECHILD, {}});
  return slot_->reap_within(limit);
}

SysResult<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(SysError::last("prctl(PR_SET_CHILD_SUBREAPER)"));
  return {};
}

// --- The spawner thread ------------------------------------------------------

namespace {

struct SpawnerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::atomic<int> tid{0};
  std::thread::id id;
};

void spawner_loop(const std::shared_ptr<SpawnerQueue>& q) {
  // Process-directed signals go to other threads; children start from this
  // full mask and reset it just before exec.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "vt-spawner");
  q->tid.store(static_cast<int>(::gettid()), std::memory_order_release);
  q->tid.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(q->mu);
      q->cv.wait(lk, [&] { return !q->tasks.empty(); });
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
    }
    task();
  }
}

SysResult<std::shared_ptr<SpawnerQueue>> start_spawner() {
  (void)become_subreaper();
  auto q = std::make_shared<SpawnerQueue>();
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
  sq->cv.notify_one();
  fut.get();
  return {};
}

// --- Fork and exec -----------------------------------------------------------

// The child's failure report: the failed step and its errno.
enum class Step : int { Ready = 0, Setsid, Pdeathsig, Stdio, Rlimit, Chdir, CloseRange, Exec };

struct Report {
  Step step;
  int err;
};

const char* step_name(Step s) {
  switch (s) {
    case Step::Ready: return "fork";
    case Step::Setsid: return "setsid";
    case Step::Pdeathsig: return "prctl(PR_SET_PDEATHSIG)";
    case Step::Stdio: return "dup2";
    case Step::Rlimit: return "setrlimit";
    case Step::Chdir: return "chdir";
    case Step::CloseRange: return "close_range";
    case Step::Exec: return "execve";
  }
  return "spawn";
}

// Everything the child needs, built before the fork: after it only
// async-signal-safe calls are made.
struct Prepared {
  std::vector<std::string> arg_strings, env_strings, candidates;
  std::vector<char*> argv, envp;
  std::string cwd;
  bool has_cwd = false;
  UniqueFd devnull;
  UniqueFd child_end[3];   // -1: inherit
  UniqueFd parent_end[3];  // the pipes' other ends
  bool has_cpu = false, has_data = false;
  rlimit cpu{}, data{};
  int max_fd = 1024;
  pid_t parent = 0;
};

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
  p.arg_strings.push_back(desc.program);
  p.arg_strings.insert(p.arg_strings.end(), desc.args.begin(), desc.args.end());
  for (const auto& [k, v] : desc.env) p.env_strings.push_back(k + "=" + v);
  for (auto& s : p.arg_strings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_strings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  if (desc.cwd) {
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
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20));
  }
  p.parent = ::getpid();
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
  Report r{step, err};
  write_all(err_fd, &r, sizeof r);
  ::_exit(127);
}

// Runs in the new child: async-signal-safe calls only.
[[noreturn]] void run_child(const Prepared& p, int gate_fd, int err_fd) {
  if (::setsid() < 0) fail_child(err_fd, Step::Setsid, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(err_fd, Step::Pdeathsig, errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != p.parent) ::_exit(127);
  // In our own group now: the parent may admit us to a job.
  Report ready{Step::Ready, 0};
  write_all(err_fd, &ready, sizeof ready);

  // Wait until the parent has admitted us (job, keeper, cgroup).
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);

  // Keep every source above the standard slots so dup2 never clobbers one.
  if (err_fd < 3) {
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) ::_exit(127);
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = p.child_end[i].get();
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail_child(err_fd, Step::Stdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail_child(err_fd, Step::Stdio, errno);
  }

  if (p.has_cpu && ::setrlimit(RLIMIT_CPU, &p.cpu) != 0) fail_child(err_fd, Step::Rlimit, errno);
  if (p.has_data && ::setrlimit(RLIMIT_DATA, &p.data) != 0) fail_child(err_fd, Step::Rlimit, errno);
  if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) fail_child(err_fd, Step::Chdir, errno);

  // Close everything but the standard three and the report pipe (which
  // closes itself at exec).
  bool closed = true;
  if (err_fd > 3 && ::close_range(3, static_cast<unsigned>(err_fd - 1), 0) != 0) closed = false;
  if (closed && ::close_range(static_cast<unsigned>(err_fd + 1), ~0U, 0) != 0) closed = false;
  if (!closed) {
    if (errno != ENOSYS) fail_child(err_fd, Step::CloseRange, errno);
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != err_fd) ::close(fd);
    }
  }

  struct sigaction dfl{};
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
  for (const std::string& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) {
      eacces = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      fail_child(err_fd, Step::Exec, err);
    }
  }
  fail_child(err_fd, Step::Exec, eacces ? EACCES : err);
}

SysResult<Child> fork_and_start(Prepared& p, const std::string& program, const AdmitFn* admit) {
  int gate[2], report[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd gate_rd(gate[0]), gate_wr(gate[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SysError::last("pipe2"));
  UniqueFd report_rd(report[0]), report_wr(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SysError::last("fork"));
  if (pid == 0) run_child(p, gate_rd.get(), report_wr.get());

  gate_rd.reset();
  report_wr.reset();
  for (auto& fd : p.child_end) fd.reset();

  // Unreaped, the child cannot vanish: the pidfd and the start time are its own.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::uint64_t start = 0;
  if (auto info = read_process(pid)) start = info->start_time;
  auto slot = std::make_shared<ProcessSlot>(pid, std::move(pidfd), start);

  auto read_report = [&](Report& r) {
    std::size_t got = 0;
    while (got < sizeof r) {
      ssize_t n = ::read(report_rd.get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == sizeof r;
  };
  Report r{};
  if (!read_report(r) || r.step != Step::Ready) {
    (void)slot->kill();
    (void)slot->reap();
    if (r.step == Step::Ready) return std::unexpected(SysError{"fork", ECHILD, program});
    return std::unexpected(SysError{step_name(r.step), r.err, program});
  }

  if (admit != nullptr) {
    if (auto ok = (*admit)(slot); !ok) {
      (void)slot->kill();
      (void)slot->reap();
      return std::unexpected(ok.error());
    }
  }
  // A child that died before reading gets EPIPE here (SIGPIPE is blocked on
  // this thread); its end shows up below.
  write_all(gate_wr.get(), "g", 1);
  gate_wr.reset();
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }

  if (read_report(r)) {
    (void)slot->reap();
    return std::unexpected(SysError{step_name(r.step), r.err, program});
  }
  return Child(std::move(slot), std::move(p.parent_end[0]), std::move(p.parent_end[1]), std::move(p.parent_end[2]));
}

SysResult<Child> spawn_impl(const SpawnSpec& desc, const AdmitFn* admit) {
  Prepared p;
  if (auto ok = prepare(desc, p); !ok) return std::unexpected(ok.error());
  std::optional<SysResult<Child>> out;
  auto ran = run_on_spawner([&] { out.emplace(fork_and_start(p, desc.program, admit)); });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

}  // namespace

SysResult<Child> spawn(const SpawnSpec& desc) { return spawn_impl(desc, nullptr); }

SysResult<Child> spawn(const SpawnSpec& desc, const AdmitFn& admit) { return spawn_impl(desc, &admit); }

int spawner_thread_id() {
  const auto& q = spawner();
  return q ? (*q)->tid.load(std::memory_order_acquire) : 0;
}

}  // namespace vt::platform
