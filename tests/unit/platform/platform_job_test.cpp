// Spawning, jobs and the job keeper, with real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_test_support.hpp"
#include "platform/job.hpp"
#include "platform/keeper.hpp"
#include "platform/linux/cgroup_leaf.hpp"
#include "platform/linux/process_slot.hpp"
#include "platform/linux/process_table.hpp"
#include "platform/linux/raw.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace test;

// SIGKILL to `p` only while it is still the process the test saw: the pidfd
// pins the number while its start time is compared.
void kill_if_same(const Proc& p) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0)));
  if (pidfd && running(p)) (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

// --- Helper modes of this binary (run before main, single-threaded) ----------

// alloc:N  allocate and touch N bytes; exit 0, or 3 when refused.
// hold:N   the same, then report "ready" and wait to be killed.
// client   start the keeper, spawn `sh` with a child and a grandchild into a
//          kill-on-close job, report "<keeper> <sh> <bg sleep>", wait.
// client-without-keeper   the same with no keeper.
// client-keeper-missing   the same, its keeper program not found.
// keeper-restart:DIR   see the test of the same name.
// secrets  place a fresh secret in every kind of memory a client has, start
//          a program in the namespace form, report "<secret> <maker>
//          <spare> <reaper>" once a spare waits, and wait; "no-namespace"
//          when the form cannot be had here.
int secrets_main();

int helper_main(const std::string& mode) {
  auto colon = mode.find(':');
  std::string verb = mode.substr(0, colon);
  if (verb == "alloc" || verb == "hold") {
    std::size_t n = std::stoull(mode.substr(colon + 1));
    void* p = std::malloc(n);
    if (p == nullptr) return 3;
    std::memset(p, 1, n);
    if (verb == "alloc") return 0;
    std::printf("ready\n");
    std::fflush(stdout);
    pause_forever();
  }
  if (verb == "secrets") return secrets_main();
  if (verb == "keeper-restart") {
    // Starts the keeper with one leaf, reports its pid, and once it has been
    // replaced reports "<new pid> <old one reaped: 1/0> restarted:<old>><new>".
    std::string event;
    std::mutex mu;
    set_job_keeper_listener([&](const JobKeeperEvent& e) {
      std::lock_guard lk(mu);
      event = (e.kind == JobKeeperEvent::Kind::Restarted ? "restarted:" : "failed:") + std::to_string(e.old_pid) + ">" +
              std::to_string(e.new_pid);
    });
    if (!start_job_keeper_at(VT_JOB_KEEPER_PROGRAM) || !keeper_register_cgroup(mode.substr(colon + 1))) return 2;
    const int first = job_keeper_pid().value_or(0);
    std::printf("%d\n", first);
    std::fflush(stdout);
    if (!eventually([] { return job_keeper_state().restarts == 1 && job_keeper_pid(); }, 10s)) return 3;
    eventually(
        [&] {
          std::lock_guard lk(mu);
          return !event.empty();
        },
        5s);
    std::lock_guard lk(mu);
    std::printf("%d %d %s\n", job_keeper_pid().value_or(0),
                ::access(("/proc/" + std::to_string(first)).c_str(), F_OK) != 0 ? 1 : 0, event.c_str());
    std::fflush(stdout);
    pause_forever();
  }
  if (verb == "client" || verb == "client-without-keeper" || verb == "client-keeper-missing") {
    int keeper = 0;
    // As in the real client, a library thread already runs when the keeper
    // is forked.
    std::thread([] { pause_forever(); }).detach();
    if (verb == "client") {
      if (auto k = start_job_keeper_at(VT_JOB_KEEPER_PROGRAM); !k) {
        std::printf("keeper failed: %s\n", k.error().describe().c_str());
        return 2;
      }
      keeper = job_keeper_pid().value_or(0);
    }
    if (verb == "client-keeper-missing") {
      // No program beside this test binary: the start fails, names the
      // file, and the client goes on without a keeper.
      auto k = start_job_keeper();
      if (k || k.error().err != ENOENT || !k.error().path.ends_with("/vt-job-keeper") || job_keeper_pid()) return 4;
    }
    auto job = Job::create();
    if (!job || !job->set_limits(kill_on_close())) return 2;
    auto child = job->spawn(sh("sleep 100 & echo $!; sleep 100", Stdio::Pipe));
    if (!child) return 2;
    UniqueFd out = child->take_stdout();
    std::string bg = read_line(out.get(), 5s);
    std::printf("%d %d %s\n", keeper, child->pid(), bg.c_str());
    std::fflush(stdout);
    pause_forever();
  }
  return 64;
}

// A secret the binary does not hold: 48 random hex digits behind a prefix.
std::string fresh_secret() {
  std::random_device random;
  std::string out = "vt-secret-";
  for (int i = 0; i < 48; ++i) out += "0123456789abcdef"[random() % 16];
  return out;
}

// Where a client keeps what it has: static data, the heap, the arena of
// another thread, a small mapping of its own, the main thread's stack.
char g_static_secret[64];

int secrets_main() {
  const std::string secret = fresh_secret();
  std::memcpy(g_static_secret, secret.c_str(), secret.size() + 1);
  auto on_heap = std::make_unique<std::string>(secret + "-heap");
  constexpr std::size_t kSmallMap = 64 * 1024;
  void* small = ::mmap(nullptr, kSmallMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (small == MAP_FAILED) return 2;
  std::memcpy(small, secret.c_str(), secret.size());
  std::atomic<bool> placed{false};
  std::thread([&secret, &placed] {
    auto in_arena = std::make_unique<std::string>(secret + "-arena");
    placed = true;
    (void)in_arena;
    pause_forever();
  }).detach();
  char on_stack[128];
  std::memcpy(on_stack, secret.c_str(), secret.size() + 1);
  while (!placed) std::this_thread::yield();

  if (available_tree_form() != TreeForm::Sealed) {
    std::printf("no-namespace\n");
    return 0;
  }
  auto launch = sh("sleep 100");
  launch.form = TreeForm::Sealed;
  auto c = spawn(launch);
  if (!c) return 3;
  const int reaper = c->slot()->reaper_pid();
  int maker = 0, spare = 0;
  if (!eventually(
          [&] {
            maker = spare = 0;
            for (int pid : child_pids(::getpid())) {
              std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
              std::string name;
              std::getline(comm, name);
              if (name == "vt-reaper-maker") maker = pid;
              if (name == "vt-job-reaper" && pid != reaper) spare = pid;
            }
            return maker != 0 && spare != 0;
          },
          10s)) {
    return 4;
  }
  std::printf("%s %d %d %d\n", on_stack, maker, spare, reaper);
  std::fflush(stdout);
  pause_forever();
}

[[maybe_unused]] const bool kHelperMode = [] {
  if (const char* mode = std::getenv(kHelperVar)) ::_exit(helper_main(mode));
  return false;
}();

// --- Spawning ---------------------------------------------------------------

TEST(ProcSpawn, FailuresBeforeExecAreValuesNamingStepAndErrno) {
  struct Case {
    std::string program;
    std::optional<fs::path> cwd;
    std::string op;
    int err;
  };
  const Case cases[] = {
      {"/nonexistent/program", {}, "execve", ENOENT},
      {"vt-no-such-program", {}, "execve", ENOENT},  // bare name, searched on PATH
      {"/tmp", {}, "execve", EACCES},                // a folder
      {"", {}, "execve", ENOENT},
      {"/bin/true", fs::path("/nonexistent-dir"), "chdir", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnSpec s;
    s.program = c.program;
    s.env = base_env();
    s.cwd = c.cwd;
    auto r = spawn(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().op, c.op);
    EXPECT_EQ(r.error().err, c.err);
  }
}

TEST(ProcSpawn, BareNameIsLookedUpOnTheChildsPath) {
  fs::path dir = fs::temp_directory_path() / ("vt-job-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "vt-hello") << "#!/bin/sh\necho hello from path\n"; }
  fs::permissions(dir / "vt-hello", fs::perms::owner_all);
  SpawnSpec s;
  s.program = "vt-hello";
  s.env = {{"PATH", "/nonexistent::" + dir.string() + ":/usr/bin:/bin"}};
  s.stdout_mode = Stdio::Pipe;
  auto c = spawn(s);
  ASSERT_TRUE(c.has_value()) << c.error().describe();
  EXPECT_EQ(read_all(c->take_stdout()), "hello from path\n");
  EXPECT_TRUE(c->wait()->success());

  s.env = base_env();  // the client's own PATH does not count
  EXPECT_EQ(spawn(s).error().err, ENOENT);
  fs::remove_all(dir);
}

TEST(ProcSpawn, ChildStartsCleanWhateverTheParentHolds) {
  // A descriptor without close-on-exec, an ignored and a blocked signal.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(leak.get(), 50), 0);
  UniqueFd leak50(50);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto c = spawn(sh("test -e /proc/$$/fd/50 && echo fd50; readlink /proc/$$/fd/0", Stdio::Pipe));
  // Straight from exec (a shell would reset its own signal state).
  SpawnSpec grep;
  grep.program = "grep";
  grep.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  grep.env = base_env();
  grep.stdout_mode = Stdio::Pipe;
  auto g = spawn(grep);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(c.has_value() && g.has_value());
  EXPECT_EQ(read_all(c->take_stdout()), "/dev/null\n");
  // Signals 32 and 33 belong to the C library, which refuses to change
  // them; whatever the test's own parent left there is not the spawner's.
  std::string masks = read_all(g->take_stdout());
  auto field = [&](const std::string& name) {
    auto at = masks.find(name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(masks.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  constexpr unsigned long long kLibcSignals = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(field("SigBlk") & ~kLibcSignals, 0u) << masks;
  EXPECT_EQ(field("SigIgn") & ~kLibcSignals, 0u) << masks;
  EXPECT_TRUE(c->wait()->success());
  EXPECT_TRUE(g->wait()->success());
}

TEST(ProcSpawn, ChildLeadsItsOwnSessionAndGroup) {
  auto c = spawn(sh("sleep 100"));
  ASSERT_TRUE(c.has_value());
  auto p = stat_of(c->pid());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->sid, c->pid());
  EXPECT_EQ(p->pgid, c->pid());
  EXPECT_EQ(p->start, c->slot()->start_time());
  // Its parent is its reaper: a child of ours, in a session of its own.
  EXPECT_EQ(p->ppid, c->slot()->reaper_pid());
  auto reaper = stat_of(p->ppid);
  ASSERT_TRUE(reaper.has_value());
  EXPECT_EQ(reaper->ppid, ::getpid());
  EXPECT_EQ(reaper->sid, reaper->pid);
}

TEST(ProcSpawn, EnvironmentIsExactlyTheGivenOne) {
  SpawnSpec s;
  s.program = "env";
  s.env = {{"PATH", "/usr/bin:/bin"}, {"VT_ONE", "a b"}, {"EMPTY", ""}};
  s.stdout_mode = Stdio::Pipe;
  auto c = spawn(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(read_all(c->take_stdout()), "PATH=/usr/bin:/bin\nVT_ONE=a b\nEMPTY=\n");
}

TEST(ProcSpawn, PipesCarryInputAndOutputAndStdinDefaultsToNull) {
  SpawnSpec s = sh("cat; echo done >&2", Stdio::Pipe);
  s.stdin_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Pipe;
  auto c = spawn(s);
  ASSERT_TRUE(c.has_value());
  {
    UniqueFd in = c->take_stdin();
    ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  }
  EXPECT_EQ(read_all(c->take_stdout()), "ping\n");
  EXPECT_EQ(read_all(c->take_stderr()), "done\n");
  EXPECT_TRUE(c->wait()->success());

  // Not piped: `cat` sees end of input at once instead of the client's stdin.
  auto quiet = spawn(sh("cat", Stdio::Pipe));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(read_all(quiet->take_stdout()), "");
  auto st = quiet->wait_for(2s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_TRUE((*st)->success());
}

TEST(ProcSpawn, ExitStatusesAndTheReapedStateAreKept) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  };
  const Case cases[] = {{"exit 0", 0, {}}, {"exit 3", 3, {}}, {"kill -9 $$", {}, SIGKILL}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    auto c = spawn(sh(k.script));
    ASSERT_TRUE(c.has_value());
    auto st = c->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, k.code);
    EXPECT_EQ(st->signal, k.signal);
    EXPECT_FALSE(c->has_process());
    // Reaped: the pid is never signalled again, and the status stays.
    EXPECT_TRUE(c->kill().has_value());
    EXPECT_EQ(c->wait()->code, k.code);
  }
}

TEST(ProcSpawn, DroppingARunningChildKillsItsGroupAndReapsIt) {
  std::vector<Proc> procs;
  {
    auto c = spawn(sh("sleep 100 & sleep 100"));
    ASSERT_TRUE(c.has_value());
    procs = family(*c, 2);
    ASSERT_GE(procs.size(), 2u);
  }
  EXPECT_TRUE(reaped(procs.front()));
  for (const auto& p : procs) EXPECT_TRUE(eventually([&] { return !running(p); }, 10s)) << p.pid;
}

// The client's number for the program comes by two ways: handed over with
// the program once it runs, or (a program held before its exec for its
// admission) named by the program itself and looked up.
TEST(ProcSpawn, TheProgramsNumberAndStartingErrorsHoldInEveryWay) {
  struct Case {
    TreeForm form;
    bool gated;
  };
  const Case cases[] = {
      {TreeForm::Sealed, false}, {TreeForm::Sealed, true}, {TreeForm::Shared, false}, {TreeForm::Shared, true}};
  // One mark each, in a folder removed at the end: a program of an ungated
  // round may have run, or may still be running, and is not waited for.
  vt::test::TempDir marks("vt-job-admit-");
  int round = 0;
  for (const auto& k : cases) {
    const fs::path mark = marks.path() / std::to_string(round++);
    SCOPED_TRACE(std::string(k.form == TreeForm::Sealed ? "namespace" : "fallback") + (k.gated ? ", gated" : ""));
    int admitted = 0;
    AdmitFn admit = [&](const std::shared_ptr<ProcessSlot>& slot) -> SysResult<void> {
      admitted = slot->pid();
      return {};
    };
    SpawnSpec s = plain("/bin/sleep", {"100"});
    s.form = k.form;
    auto c = spawn(s, admit, k.gated);
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    EXPECT_EQ(admitted, c->pid());
    // The kernel closes an exec's CLOEXEC descriptors (which tells the
    // spawn the exec happened) a moment before it renames the process.
    auto name = [&] {
      std::ifstream comm("/proc/" + std::to_string(c->pid()) + "/comm");
      std::string text;
      std::getline(comm, text);
      return text;
    };
    EXPECT_TRUE(eventually([&] { return name() == "sleep"; }, 10s)) << name();
    ASSERT_TRUE(c->kill().has_value());
    EXPECT_EQ(c->wait()->signal, SIGKILL);

    s.program = "/nonexistent/program";
    auto missing = spawn(s, admit, k.gated);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().op, "execve");
    EXPECT_EQ(missing.error().err, ENOENT);

    // A refused admission: the spawn fails with its error, and a gated
    // program never runs.
    AdmitFn refuse = [](const std::shared_ptr<ProcessSlot>&) -> SysResult<void> {
      return std::unexpected(SysError{"admit", EPERM, {}});
    };
    SpawnSpec touch = sh("touch " + mark.string());
    touch.form = k.form;
    auto refused = spawn(touch, refuse, k.gated);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().op, "admit");
    if (k.gated) {
      EXPECT_FALSE(fs::exists(mark));
    }
  }
}

// A child spawned by a thread that ends right after; empty when the spawn failed.
std::optional<Child> spawned_by_an_ended_thread(const SpawnSpec& s) {
  std::optional<Child> c;
  std::thread([&] {
    auto r = spawn(s);
    if (r) c.emplace(std::move(*r));
  }).join();
  return c;
}

// How many of `threads` x `each` tries, the threads side by side, `one`
// (given the thread's and the try's number) calls good.
int good_tries_side_by_side(int threads, int each, const std::function<bool(int, int)>& one) {
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        if (one(t, i)) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  return good.load();
}

TEST(ProcSpawn, ChildOutlivesTheThreadThatAskedForIt) {
  // The parent-death signal fires when the forking thread ends; only the
  // spawner thread may fork.
  auto c = spawned_by_an_ended_thread(sh("sleep 100"));
  ASSERT_TRUE(c.has_value());
  auto st = c->wait_for(150ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value()) << "the child died with the thread that asked for it";
}

TEST(ProcSpawn, ManyThreadsSpawnAtOnce) {
  constexpr int kThreads = 8, kEach = 4;
  const int ok = good_tries_side_by_side(kThreads, kEach, [](int t, int i) {
    auto c = spawn(sh("exit " + std::to_string((t + i) % 7)));
    return c && c->wait()->code == (t + i) % 7;
  });
  EXPECT_EQ(ok, kThreads * kEach);
}

// --- Limits -----------------------------------------------------------------

TEST(JobLimits, CpuTimeLimitKillsABusyLoop) {
  SpawnSpec direct = sh("while :; do :; done");
  direct.limits.cpu_secs = 1;
  JobLimits l;
  l.cpu_secs = 1;
  Job job = make_job(l);
  auto in_job = job.spawn(sh("while :; do :; done"));
  auto alone = spawn(direct);
  ASSERT_TRUE(in_job.has_value() && alone.has_value());
  for (Child* c : {&*alone, &*in_job}) {
    auto st = c->wait_for(5s);
    ASSERT_TRUE(st.has_value() && st->has_value()) << "still running";
    EXPECT_EQ((*st)->signal, SIGKILL);
    EXPECT_GE((*st)->user_time, 700ms);
  }
}

TEST(JobLimits, JobCpuTimeCountsAllItsProcessesTogether) {
  JobLimits l;
  l.cpu_secs = 1;
  Job job = make_job(l);
  auto c = job.spawn(sh("while :; do :; done & while :; do :; done"));
  ASSERT_TRUE(c.has_value());
  auto procs = family(*c, 1);
  auto st = c->wait_for(5s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->signal, SIGKILL);
  // Two loops share one second: neither got near it alone.
  EXPECT_LT((*st)->user_time, 900ms);
  for (const auto& p : procs) EXPECT_TRUE(eventually([&] { return !running(p); }, 10s)) << p.pid;
}

TEST(JobLimits, DataLimitMakesLargeAllocationsFail) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "a sanitized helper reserves more address space than any memory limit";
  JobLimits l;
  l.memory_bytes = 256ull << 20;
  Job job = make_job(l);
  struct Case {
    std::size_t bytes;
    int code;
  };
  for (const Case& k : {Case{64ull << 20, 0}, Case{512ull << 20, 3}}) {
    SCOPED_TRACE(k.bytes);
    auto c = job.spawn(helper("alloc:" + std::to_string(k.bytes)));
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st.has_value() && st->has_value());
    EXPECT_EQ((*st)->code, k.code);
  }
}

TEST(JobLimits, JobMemoryIsHeldOverAllItsProcesses) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "a sanitized helper reserves more address space than any memory limit";
  // Each holder fits the per-process limit; two together do not.
  JobLimits l;
  l.memory_bytes = 64ull << 20;
  Job job = make_job(l);
  std::vector<Child> holders;
  for (int i = 0; i < 2; ++i) {
    auto c = spawn(helper("hold:" + std::to_string(40ull << 20), Stdio::Pipe));
    ASSERT_TRUE(c.has_value());
    UniqueFd out = c->take_stdout();
    ASSERT_EQ(read_line(out.get(), 10s), "ready");
    holders.push_back(std::move(*c));
  }
  ASSERT_TRUE(job.assign(holders[0]).has_value());
  ASSERT_TRUE(job.assign(holders[1]).has_value());
  auto alive = [&] {
    int n = 0;
    for (auto& h : holders) n += h.try_wait().value_or(std::nullopt).has_value() ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return alive() == 1; }, 3s));
  // A few watcher passes later the survivor still fits.
  const auto seen = job.watcher_passes();
  ASSERT_TRUE(eventually([&] { return job.watcher_passes() >= seen + 3; }, 5s));
  EXPECT_EQ(alive(), 1);
}

TEST(JobLimits, AProgramWaitingForItsExecIsNotChargedTheClientsMemory) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "a sanitized helper reserves more address space than any memory limit";
  // The client holds more than the job may: its copy in a starting program
  // must not count, however often the watcher looks.
  std::vector<char> held(192ull << 20, 1);
  JobLimits l;
  l.memory_bytes = 64ull << 20;
  JobTimings t;
  t.totals_tick = 1ms;
  auto job = Job::create(t);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->set_limits(l).has_value());
  for (int i = 0; i < 40; ++i) {
    auto c = job->spawn(plain("/bin/true", {}));
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st.has_value() && st->has_value());
    EXPECT_EQ((*st)->code, 0) << "run " << i << " ended by signal " << (*st)->signal.value_or(0);
  }
  EXPECT_EQ(held[held.size() / 2], 1);
}

TEST(JobLimits, ProcessesBeyondTheActiveLimitAreKilledNewestFirst) {
  JobLimits l;
  l.active_processes = 3;
  Job job = make_job(l);
  auto c = job.spawn(sh("for i in 1 2 3 4 5 6 7 8; do sleep 100 & done; echo started; wait", Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  UniqueFd out = c->take_stdout();
  ASSERT_EQ(read_line(out.get(), 5s), "started");
  EXPECT_TRUE(eventually([&] { return descendants(c->pid()).size() + 1 <= 3; }, 10s));
  // Several watcher passes later it is still at the limit.
  const auto seen = job.watcher_passes();
  ASSERT_TRUE(eventually([&] { return job.watcher_passes() >= seen + 5; }, 5s));
  EXPECT_EQ(descendants(c->pid()).size() + 1, 3u);
  EXPECT_EQ(job.active_process_count(), 3u);
  EXPECT_FALSE(c->try_wait()->has_value()) << "the oldest process was killed";
}

TEST(JobLimits, SpawnIntoAFullJobIsRefused) {
  JobLimits l;
  l.active_processes = 1;
  Job job = make_job(l);
  // One process, no shell: a shell's own child would outlive a kill of the
  // shell, and the job would stay full.
  const SpawnSpec sleeper = plain("sleep", {"100"});
  auto first = job.spawn(sleeper);
  ASSERT_TRUE(first.has_value());
  auto second = job.spawn(sleeper);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().err, EAGAIN);
  ASSERT_TRUE(first->kill().has_value());
  ASSERT_TRUE(first->wait().has_value());
  // The ended process may linger in /proc for a moment on a loaded machine.
  std::optional<Child> third;
  EXPECT_TRUE(eventually(
      [&] {
        auto c = job.spawn(sh("exit 0"));
        if (c) third.emplace(std::move(*c));
        return third.has_value();
      },
      3s))
      << "room again once the first has ended";
  if (third) (void)third->wait();
}

// --- Jobs -------------------------------------------------------------------

TEST(job, TerminateKillsChildAndGrandchildrenAndReapsThem) {
  Job job = make_job(kill_on_close());
  auto c = job.spawn(sh("sleep 100 & sleep 100"));
  ASSERT_TRUE(c.has_value());
  auto procs = family(*c, 2);
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(job.terminate(1).has_value());
  for (const auto& p : procs) EXPECT_TRUE(eventually([&] { return reaped(p); }, 10s)) << p.pid;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  auto st = c->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(job.active_process_count(), 0u);
}

TEST(job, ClosingEndsItsProcessesOnlyWithKillOnClose) {
  for (bool koc : {true, false}) {
    SCOPED_TRACE(koc);
    JobLimits l;
    l.kill_on_close = koc;
    std::vector<Proc> procs;
    std::optional<Child> c;
    {
      Job job = make_job(l);
      auto r = job.spawn(sh("sleep 100 & sleep 100"));
      ASSERT_TRUE(r.has_value());
      c.emplace(std::move(*r));
      procs = family(*c, 2);
    }
    for (const auto& p : procs) {
      if (koc) {
        EXPECT_TRUE(eventually([&] { return reaped(p); }, 10s)) << p.pid;
      } else {
        EXPECT_TRUE(running(p)) << p.pid;
        kill_if_same(p);
      }
    }
  }
}

TEST(job, AssignedChildBringsWhatItStartedAlong) {
  auto c = spawn(sh("sleep 100 & sleep 100"));
  ASSERT_TRUE(c.has_value());
  auto procs = family(*c, 2);
  Job job = make_job(kill_on_close());
  ASSERT_TRUE(job.assign(*c).has_value());
  EXPECT_EQ(job.active_process_count(), 3u);
  ASSERT_TRUE(job.terminate(1).has_value());
  for (const auto& p : procs) EXPECT_TRUE(eventually([&] { return reaped(p); }, 10s)) << p.pid;

  auto done = spawn(sh("exit 0"));
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->wait().has_value());
  auto r = job.assign(*done);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().err, ESRCH);
  EXPECT_FALSE(job.assign(Child{}).has_value());
}

TEST(job, ProcessThatLeftTheGroupIsEndedToo) {
  Job job = make_job(kill_on_close());
  auto c = job.spawn(sh("setsid sleep 100 & sleep 100"));
  ASSERT_TRUE(c.has_value());
  std::vector<Proc> procs;
  auto left = [&] {
    procs = family(*c, 2);
    return std::any_of(procs.begin(), procs.end(), [&](const Proc& p) { return p.sid != c->pid(); });
  };
  ASSERT_TRUE(eventually(left, 10s)) << "setsid did not leave the session";
  ASSERT_TRUE(job.terminate(1).has_value());
  for (const auto& p : procs) EXPECT_TRUE(eventually([&] { return reaped(p); }, 10s)) << p.pid;
}

TEST(job, OrphansOfItsProcessesAreReaped) {
  for (TreeForm form : {TreeForm::Sealed, TreeForm::Shared}) {
    SCOPED_TRACE(form == TreeForm::Sealed ? "namespace" : "subreaper");
    auto made = Job::create({}, form);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->set_limits(kill_on_close()).has_value());
    auto launch = sh("sleep 1 & echo started; read x; exit 0", Stdio::Pipe);
    launch.stdin_mode = Stdio::Pipe;
    auto c = made->spawn(launch);
    ASSERT_TRUE(c.has_value());
    UniqueFd in = c->take_stdin();
    UniqueFd out = c->take_stdout();
    ASSERT_EQ(read_line(out.get(), 10s), "started");
    auto kids = descendants(c->pid());
    ASSERT_EQ(kids.size(), 1u);
    in.reset();
    ASSERT_TRUE(c->wait()->success());
    // Its parent is gone: the sleep comes back to the reaper, ends, and must
    // not stay a zombie.
    EXPECT_TRUE(eventually([&] { return reaped(kids[0]); }, 10s));
  }
}

// --- The keeper -------------------------------------------------------------

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(JobKeeper, ClientKilledBySigkillLeavesNoChildrenRunning) {
  // The reapers end kill-on-close trees by themselves: the keeper is not
  // needed for that, and must not get in the way.
  for (const std::string mode : {"client", "client-without-keeper", "client-keeper-missing"}) {
    SCOPED_TRACE(mode);
    const bool with_keeper = mode == "client";
    auto client = spawn(helper(mode, Stdio::Pipe));
    ASSERT_TRUE(client.has_value()) << client.error().describe();
    UniqueFd out = client->take_stdout();
    std::istringstream line(read_line(out.get(), 5s));
    int keeper = 0, leader = 0, bg = 0;
    line >> keeper >> leader >> bg;
    ASSERT_GT(leader, 0);
    ASSERT_GT(bg, 0);
    ASSERT_EQ(keeper > 0, with_keeper);
    std::vector<Proc> victims;
    eventually(
        [&] {
          victims = descendants(leader);
          return victims.size() >= 2;
        },
        2s);
    ASSERT_GE(victims.size(), 2u);
    victims.push_back(*stat_of(leader));
    if (with_keeper) {
      EXPECT_TRUE(eventually([&] { return argv_of(keeper) == std::vector<std::string>{"vt-job-keeper"}; }, 10s));
      EXPECT_EQ(comm_of(keeper), "vt-job-keeper");
      // Signals for the client's terminal or group do not end the keeper.
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::kill(keeper, sig);
    }
    ASSERT_TRUE(client->kill().has_value());
    ASSERT_TRUE(client->wait().has_value());
    for (const auto& p : victims) EXPECT_TRUE(eventually([&] { return !running(p); }, 10s)) << p.pid;
    if (with_keeper) {
      auto kp = stat_of(keeper);
      EXPECT_TRUE(!kp || eventually([&] { return !running(*kp); }, 10s)) << "the keeper ends after its work";
    }
  }
}

TEST(JobKeeper, ADeadKeeperIsReapedAndReplacedAndGetsTheLeavesAgain) {
  // A folder standing in for a cgroup leaf: the keeper writes its
  // cgroup.kill when the client dies (and cannot remove it, as it is not
  // empty).
  fs::path leaf = fs::temp_directory_path() / ("vt-keeper-leaf-" + std::to_string(::getpid()));
  fs::create_directories(leaf);
  std::ofstream(leaf / "cgroup.kill").flush();
  auto client = spawn(helper("keeper-restart:" + leaf.string(), Stdio::Pipe));
  ASSERT_TRUE(client.has_value()) << client.error().describe();
  UniqueFd out = client->take_stdout();
  int first = std::atoi(read_line(out.get(), 5s).c_str());
  ASSERT_GT(first, 0);
  auto first_proc = stat_of(first);
  ASSERT_TRUE(first_proc.has_value());
  auto named = [](int pid) {
    return eventually([&] { return argv_of(pid) == std::vector<std::string>{"vt-job-keeper"}; }, 10s);
  };
  ASSERT_TRUE(named(first));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The client reports the keeper that replaced it, and whether the dead
  // one is gone from the table (reaped, not a zombie).
  std::istringstream report(read_line(out.get(), 10s));
  int second = 0, buried = 0;
  std::string event;
  report >> second >> buried >> event;
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(buried, 1);
  EXPECT_EQ(event, "restarted:" + std::to_string(first) + ">" + std::to_string(second));
  EXPECT_TRUE(reaped(*first_proc));
  EXPECT_TRUE(named(second));

  // The new keeper got the leaf registered before it started.
  ASSERT_TRUE(client->kill().has_value());
  ASSERT_TRUE(client->wait().has_value());
  auto kill_file = [&] {
    std::ifstream in(leaf / "cgroup.kill");
    std::string v;
    std::getline(in, v);
    return v;
  };
  EXPECT_TRUE(eventually([&] { return kill_file() == "1"; }, 5s)) << "the leaf was not ended";
  fs::remove_all(leaf);
}

// --- The reapers -------------------------------------------------------------

// Whether `pid` comes to hold little anonymous memory (a forked helper that
// has given back the client's).
::testing::AssertionResult gives_back_memory(int pid) {
  std::optional<unsigned long long> its;
  if (eventually(
          [&] {
            its = status_kb(pid, "RssAnon");
            return its && *its < 8u * 1024;
          },
          20s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << comm_of(pid) << " keeps " << its.value_or(0) << " kB of anonymous memory";
}

TEST(ProcReaper, ReaperIsNamedAndKeepsNoneOfTheClientsMemory) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer build's helpers keep their inherited memory";
  // Memory the client holds when it forks: a reaper that kept it would keep
  // it alive page by page as the client changes it.
  constexpr std::size_t kHeld = 96u << 20;
  std::vector<char> held(kHeld, 1);
  auto c = spawn(sh("sleep 100"));
  ASSERT_TRUE(c.has_value());
  const int reaper = c->slot()->reaper_pid();
  // It names itself right after the fork: wait for that on a busy machine.
  EXPECT_TRUE(eventually([&] { return comm_of(reaper) == "vt-job-reaper"; }, 10s)) << comm_of(reaper);
  EXPECT_TRUE(eventually([&] { return argv_of(reaper) == std::vector<std::string>{"vt-job-reaper"}; }, 10s));
  auto own = status_kb(::getpid(), "RssAnon");
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(*own, kHeld / 1024);
  // Given back once the program has started.
  EXPECT_TRUE(gives_back_memory(reaper));
  // Signals meant for the client's terminal or group leave it alone.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ASSERT_EQ(::kill(reaper, sig), 0);
  EXPECT_FALSE(c->wait_for(100ms)->has_value()) << "the program ended with its reaper";
  auto r = stat_of(reaper);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(running(*r));
  EXPECT_EQ(held[kHeld - 1], 1);
}

TEST(ProcReaper, DroppingAChildLeavesNoReaperBehind) {
  // Also when the program left a process behind: without kill-on-close the
  // reaper lets it go; a subreaper ends at once, the first process of a
  // namespace once what it holds has ended (the namespace would end it).
  int index = 0;
  for (TreeForm form : {TreeForm::Sealed, TreeForm::Shared}) {
    SCOPED_TRACE(form == TreeForm::Sealed ? "namespace" : "subreaper");
    const std::string marker = unique_marker(index++);
    std::optional<Proc> reaper;
    {
      auto launch = sh("sleep " + marker + " >/dev/null 2>&1 & exit 0");
      launch.form = form;
      auto c = spawn(launch);
      ASSERT_TRUE(c.has_value());
      reaper = stat_of(c->slot()->reaper_pid());
      ASSERT_TRUE(reaper.has_value());
      ASSERT_TRUE(c->wait()->success());
    }
    // The left-behind sleep may still be between fork and exec.
    EXPECT_TRUE(eventually([&] { return marked(marker).size() == 1u; }, 10s));
    if (form == TreeForm::Shared) {
      EXPECT_TRUE(eventually([&] { return reaped(*reaper); }, 10s)) << "the reaper stayed (or stayed a zombie)";
    } else {
      EXPECT_TRUE(running(*reaper));
    }
    kill_marked(marker);
    EXPECT_TRUE(eventually([&] { return reaped(*reaper); }, 10s)) << "the reaper stayed (or stayed a zombie)";
  }
}

TEST(ProcReaper, AKilledReaperIsSeenAsTheProgramsEnd) {
  // The program alone: what else a tree holds is let go when its reaper is
  // killed from outside.
  auto c = spawn(plain("sleep", {"100"}));
  ASSERT_TRUE(c.has_value());
  auto program = stat_of(c->pid());
  ASSERT_TRUE(program.has_value());
  ASSERT_EQ(::kill(c->slot()->reaper_pid(), SIGKILL), 0);
  // The program dies with it (parent-death signal) and the wait ends.
  auto st = c->wait_for(3s);
  ASSERT_TRUE(st.has_value() && st->has_value()) << "the wait did not see the reaper go";
  EXPECT_EQ((*st)->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(*program); }, 10s));
}

// --- Spare reapers and their maker (the namespace form) ----------------------

// The client's own running children named `name`, but `except`.
std::vector<int> own_children_named(const std::string& name, int except = 0) {
  std::vector<int> out;
  for (int pid : child_pids(::getpid())) {
    auto p = stat_of(pid);
    if (pid != except && p && running(*p) && comm_of(pid) == name) out.push_back(pid);
  }
  return out;
}

SpawnSpec in_namespace(SpawnSpec s) {
  s.form = TreeForm::Sealed;
  s.stdout_mode = Stdio::Pipe;
  return s;
}

// Runs `s` in the namespace form to its end: its output, or why not.
std::string output_of(const SpawnSpec& s) {
  auto c = spawn(in_namespace(s));
  if (!c) return "spawn failed: " + c.error().describe();
  std::string out = read_all(c->take_stdout());
  auto st = c->wait_for(20s);
  if (!st || !*st || !(*st)->success()) return "no success";
  return out;
}

// What the next spawn's reaper is waiting in: one spare beside `c`'s.
std::optional<int> the_spare(const Child& c) {
  std::vector<int> spares;
  if (!eventually(
          [&] {
            spares = own_children_named("vt-job-reaper", c.slot()->reaper_pid());
            return spares.size() == 1;
          },
          10s)) {
    return std::nullopt;
  }
  return spares[0];
}

TEST(ProcSpare, AStoppedOrKilledSpareLeavesTheNextSpawnWorking) {
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  for (int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "killed");
    auto held = spawn(in_namespace(sh("sleep 100")));
    ASSERT_TRUE(held.has_value());
    auto spare = the_spare(*held);
    ASSERT_TRUE(spare.has_value()) << "no spare reaper beside the held one";
    ASSERT_EQ(::kill(*spare, sig), 0);
    EXPECT_EQ(output_of(sh("echo hi")), "hi\n");
  }
}

// A program held in the namespace form, the maker, and the spare the next
// spawn would take.
struct HeldWithSpare {
  Child held;
  int maker = 0;
  int spare = 0;
};

std::optional<HeldWithSpare> held_with_spare() {
  // An earlier test's orders may have left a second spare on its way out
  // (one made for an order that ended): start from the one kept.
  if (!eventually([&] { return own_children_named("vt-job-reaper").size() <= 1; }, 10s)) return std::nullopt;
  auto held = spawn(in_namespace(sh("sleep 100")));
  if (!held) return std::nullopt;
  std::vector<int> makers;
  if (!eventually([&] { return (makers = own_children_named("vt-reaper-maker")).size() == 1; }, 10s)) {
    return std::nullopt;
  }
  auto spare = the_spare(*held);
  if (!spare) return std::nullopt;
  return HeldWithSpare{std::move(*held), makers[0], *spare};
}

TEST(ProcSpare, AKilledMakerIsMadeAgain) {
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  auto h = held_with_spare();
  ASSERT_TRUE(h.has_value()) << "no maker and spare beside a held program";
  // The next spawn finds neither: it needs a new maker for its spare.
  ASSERT_EQ(::kill(h->maker, SIGKILL), 0);
  ASSERT_EQ(::kill(h->spare, SIGKILL), 0);
  EXPECT_EQ(output_of(sh("echo hi")), "hi\n");
  EXPECT_TRUE(eventually(
      [&] {
        auto now = own_children_named("vt-reaper-maker");
        return now.size() == 1 && now[0] != h->maker;
      },
      10s));
}

TEST(ProcSpare, AStoppedMakerIsWokenRatherThanWaitedForAndReplaced) {
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  auto h = held_with_spare();
  ASSERT_TRUE(h.has_value()) << "no maker and spare beside a held program";
  // The next spawn needs a spare of the stopped maker. A spare still being
  // asked for (an earlier spawn's) wakes the maker again, so it is stopped
  // until it is seen stopped.
  ASSERT_TRUE(eventually(
      [&] {
        if (::kill(h->maker, SIGSTOP) != 0) return false;
        return stat_of(h->maker).value_or(Proc{}).state == 'T';
      },
      10s));
  ASSERT_EQ(::kill(h->spare, SIGKILL), 0);
  EXPECT_EQ(output_of(sh("echo hi")), "hi\n");
  // Its answer came: the wait for it never ran out (which ends the maker).
  // A spare just made bears the maker's name until it names itself.
  EXPECT_TRUE(eventually([&] { return own_children_named("vt-reaper-maker") == std::vector<int>{h->maker}; }, 10s));
}

// Orders go from the asking thread to the spare: several threads at once
// each get their own program, and one that ends takes nothing with it, the
// spare it needed made on its request included.
TEST(ProcSpare, ThreadsOrderAtOnceAndAnEndedOneTakesNothingWithIt) {
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  constexpr int kThreads = 6, kEach = 4;
  const int ok = good_tries_side_by_side(kThreads, kEach, [](int t, int i) {
    const std::string n = std::to_string(t * kEach + i);
    return output_of(sh("echo " + n)) == n + "\n";
  });
  EXPECT_EQ(ok, kThreads * kEach);

  auto held = spawn(in_namespace(sh("sleep 100")));
  ASSERT_TRUE(held.has_value());
  auto spare = the_spare(*held);
  ASSERT_TRUE(spare.has_value());
  ASSERT_EQ(::kill(*spare, SIGKILL), 0);
  auto c = spawned_by_an_ended_thread(in_namespace(sh("sleep 100")));
  ASSERT_TRUE(c.has_value());
  auto st = c->wait_for(150ms);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value()) << "the program died with the thread that asked for it";
}

TEST(ProcSpare, SparesAndTheirMakerKeepNoneOfTheClientsMemory) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer build's helpers keep their inherited memory";
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  constexpr std::size_t kHeld = 96u << 20;
  std::vector<char> held_memory(kHeld, 1);
  auto held = spawn(in_namespace(sh("sleep 100")));
  ASSERT_TRUE(held.has_value());
  auto spare = the_spare(*held);
  ASSERT_TRUE(spare.has_value());
  auto makers = own_children_named("vt-reaper-maker");
  ASSERT_EQ(makers.size(), 1u);
  for (int pid : {*spare, makers[0]}) EXPECT_TRUE(gives_back_memory(pid));
  EXPECT_EQ(held_memory[kHeld - 1], 1);
}

// How many times `needle` lies in the readable memory of `pid`.
int copies_in_memory(int pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return -1;
  int found = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    std::string region(hi - lo, '\0');
    const ssize_t n = ::pread(mem.get(), region.data(), region.size(), static_cast<off_t>(lo));
    if (n <= 0) continue;
    region.resize(static_cast<std::size_t>(n));
    for (auto at = region.find(needle); at != std::string::npos; at = region.find(needle, at + 1)) ++found;
  }
  return found;
}

TEST(ProcSpare, NeitherTheMakerNorASpareNorAReaperHoldsAnySecretOfTheClient) {
  if (VT_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer build's helpers keep their inherited memory";
  auto client = spawn(helper("secrets", Stdio::Pipe));
  ASSERT_TRUE(client.has_value()) << client.error().describe();
  UniqueFd out = client->take_stdout();
  const std::string line = read_line(out.get(), 30s);
  if (line == "no-namespace") GTEST_SKIP() << "no PID namespace can be made here";
  std::istringstream in(line);
  std::string secret;
  int maker = 0, spare = 0, reaper = 0;
  in >> secret >> maker >> spare >> reaper;
  ASSERT_TRUE(secret.starts_with("vt-secret-")) << line;
  ASSERT_EQ(copies_in_memory(client->pid(), secret) > 0, true) << "the stand-in client holds it";
  for (auto [name, pid] : {std::pair{"maker", maker}, {"spare", spare}, {"reaper", reaper}}) {
    EXPECT_EQ(copies_in_memory(pid, secret), 0) << "the " << name << " holds the client's secret";
  }
  ASSERT_TRUE(client->kill().has_value());
  (void)client->wait_for(10s);
}

TEST(ProcSpare, AProgramStartsWhereTheClientIsNowAndWithItsStandardStreams) {
  if (available_tree_form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace can be made here";
  // A spare made before the client moves.
  ASSERT_EQ(output_of(sh("true")), "");
  const auto before = std::filesystem::current_path();
  const auto there = std::filesystem::canonical(std::filesystem::temp_directory_path());
  std::filesystem::current_path(there);
  const std::string out = output_of(sh("pwd -P"));
  std::filesystem::current_path(before);
  EXPECT_EQ(out, there.string() + "\n");
  // Standard error not piped: the client's own, as with a reaper forked for it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(wr.get(), 2), 2);
  auto s = sh("echo to-stderr >&2");
  s.stderr_mode = Stdio::Inherit;
  const std::string quiet = output_of(s);
  ::dup2(saved, 2);
  ::close(saved);
  wr.reset();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(read_all(std::move(rd)), "to-stderr\n");
}

// --- cgroup v2 leaves (only where the system offers one) ----------------------

TEST(JobCgroup, PidsMaxMakesForksBeyondTheLimitFail) {
  if (!job_limits_held_by_system()) GTEST_SKIP() << "no writable cgroup v2 tree with pids and memory controllers";
  JobLimits l;
  l.active_processes = 2;
  Job job = make_job(l);
  ASSERT_TRUE(job.limits_held_by_system());
  auto c = job.spawn(sh("for i in 1 2 3 4; do sleep 100 & done; echo started; wait", Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  UniqueFd out = c->take_stdout();
  ASSERT_EQ(read_line(out.get(), 5s), "started");  // every fork has been tried
  EXPECT_LE(descendants(c->pid()).size() + 1, 2u);
  EXPECT_TRUE(job.terminate(1).has_value());
}

TEST(JobCgroup, TerminateEndsOrphansThatLeftTheGroup) {
  if (!job_limits_held_by_system()) GTEST_SKIP() << "no writable cgroup v2 tree with pids and memory controllers";
  Job job = make_job(kill_on_close());
  ASSERT_TRUE(job.limits_held_by_system());
  auto c = job.spawn(sh("(setsid sleep 100 & echo $!); sleep 100", Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  UniqueFd out = c->take_stdout();
  auto orphan = stat_of(std::atoi(read_line(out.get(), 10s).c_str()));
  ASSERT_TRUE(orphan.has_value());
  ASSERT_TRUE(job.terminate(1).has_value());
  EXPECT_TRUE(eventually([&] { return !running(*orphan); }, 10s));
}

}  // namespace
}  // namespace vt::platform
