// The shell job and the sandbox jobs of the application.
#include "src/workspace/proc_job.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/keeper.hpp"
#include "runtime/log.hpp"
#include "src/client/vt_log.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::workspace {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::JobLimits;

// As the client does at start-up: the shell job's creation line holds only
// with a keeper.
[[maybe_unused]] const bool kKeeperStarted = platform::start_job_keeper_at(VT_JOB_KEEPER_PROGRAM).has_value();

// --- Helpers --------------------------------------------------------------

struct Line {
  log::Level level;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Records every proc_job line; installed once for the whole test binary.
class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    if (r.target != client::target::proc_job) return;
    std::lock_guard lk(mu_);
    lines_.push_back({r.level, std::string(r.text)});
  }
  void flush() override {}
  std::vector<Line> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

CaptureSink& capture() {
  static CaptureSink* sink = [] {
    auto s = std::make_unique<CaptureSink>();
    CaptureSink* raw = s.get();
    EXPECT_TRUE(log::install_sink(std::move(s), log::Level::Trace));
    return raw;
  }();
  return *sink;
}

const std::string kCreated = "[proc-job] 已创建壳作业对象（KILL_ON_JOB_CLOSE）—— 退出/崩溃自动收割子进程";
const std::string kTerminated = "[proc-job] 已终止作业内全部子进程";
// The form the system gives (the namespace one wherever a test can make it).
const std::string kForm = "[proc-job] 作业形式：" + std::string(job_form_text(platform::available_tree_form()));

std::string assigned(int pid) { return "[proc-job] 已纳入子进程 pid=" + std::to_string(pid) + "（随壳退出自动收割）"; }

platform::SpawnSpec sh(std::string script, platform::Stdio in = platform::Stdio::Null,
                       platform::Stdio out = platform::Stdio::Null) {
  platform::SpawnSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = {{"PATH", "/usr/bin:/bin"}};
  s.stdin_mode = in;
  s.stdout_mode = out;
  s.stderr_mode = platform::Stdio::Inherit;
  return s;
}

Child start(const std::string& script) {
  auto c = platform::spawn(sh(script));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : Child{};
}

using test::eventually;

// Start time of `pid`, read straight from /proc; 0 when it is gone.
unsigned long long start_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::istringstream f(line.substr(line.rfind(')') + 2));
  std::string v;
  for (int field = 3; field <= 22; ++field) f >> v;
  return std::stoull(v);
}

bool gone(int pid, unsigned long long start) { return start_of(pid) != start; }

// The children of single-threaded `pid`, by this process's numbers (a
// program in a namespace of its own prints the namespace's).
std::vector<int> children_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> out;
  int v = 0;
  while (in >> v) out.push_back(v);
  return out;
}

std::string read_line(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return out;
    char ch;
    if (::read(fd, &ch, 1) != 1 || ch == '\n') return out;
    out.push_back(ch);
  }
}

// --- Sandbox jobs -----------------------------------------------------------

JobLimits limits(std::optional<std::uint64_t> cpu, std::optional<std::uint32_t> procs, std::optional<std::uint64_t> mem,
                 bool koc) {
  JobLimits l;
  l.cpu_secs = cpu;
  l.active_processes = procs;
  l.memory_bytes = mem;
  l.kill_on_close = koc;
  return l;
}

TEST(ProcJobSandbox, LimitsFollowTheRules) {
  struct Case {
    const char* name;
    client::SandboxRules rules;
    JobLimits want;
  };
  auto rules = [](std::uint32_t p, std::uint64_t m, std::uint64_t c, bool koc, bool enabled) {
    client::SandboxRules r;
    r.max_processes = p;
    r.max_memory_mb = m;
    r.max_cpu_secs = c;
    r.kill_on_close = koc;
    r.enabled = enabled;
    return r;
  };
  const Case cases[] = {
      {"defaults", client::SandboxRules{}, limits(300, 16, 1073741824ull, true)},
      {"disabled ignores every field", rules(16, 1024, 300, false, false), limits({}, {}, {}, true)},
      {"zero limits keep kill-on-close", rules(0, 0, 0, true, true), limits({}, {}, {}, true)},
      {"nothing at all", rules(0, 0, 0, false, true), limits({}, {}, {}, false)},
      {"largest MiB count that fits", rules(1, UINT64_MAX >> 20, 1, false, true),
       limits(1, 1, (UINT64_MAX >> 20) << 20, false)},
      {"a MiB count beyond bytes is no limit", rules(1, (UINT64_MAX >> 20) + 1, 1, false, true),
       limits(1, 1, {}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sandbox_job_limits(c.rules), c.want);
    auto made = create_sandbox_job(c.rules);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->limits_applied, c.rules.enabled);
    EXPECT_EQ(made->job.limits(), c.want);
  }
}

TEST(ProcJobSandbox, RulesDefaultsAreTheDocumentedOnes) {
  client::SandboxRules r;
  EXPECT_EQ(r.max_processes, 16u);
  EXPECT_EQ(r.max_memory_mb, 1024u);
  EXPECT_EQ(r.max_cpu_secs, 300u);
  EXPECT_TRUE(r.kill_on_close);
  EXPECT_TRUE(r.enabled);
  EXPECT_TRUE(r.extra_write_roots.empty());
  EXPECT_TRUE(r.rejected_extra_roots.empty());
}

TEST(ProcJobSandbox, AChildWithoutAProcessHasNoHandle) {
  auto made = create_sandbox_job(client::SandboxRules{});
  ASSERT_TRUE(made.has_value());
  Child done = start("exit 0");
  ASSERT_TRUE(done.wait().has_value());
  Child never_started;
  for (Child* c : {&done, &never_started}) {
    auto r = assign_to_sandbox_job(made->job, *c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "子进程无有效句柄");
  }
}

TEST(ProcJobSandbox, ClosingTheJobEndsWhatTheProgramLeftBehind) {
  // The program starts a background child and ends; the run then closes
  // its job, which must take the background child with it.
  auto made = create_sandbox_job(client::SandboxRules{});
  ASSERT_TRUE(made.has_value());
  auto job = std::make_optional(std::move(made->job));
  auto c = platform::spawn(
      sh("read go; sleep 100 & echo started; read done; exit 0", platform::Stdio::Pipe, platform::Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(assign_to_sandbox_job(*job, *c).has_value());
  auto in = c->take_stdin();
  ASSERT_EQ(::write(in.get(), "go\n", 3), 3);
  auto out = c->take_stdout();
  ASSERT_EQ(read_line(out.get()), "started");
  auto kids = children_of(c->pid());
  ASSERT_EQ(kids.size(), 1u);
  const int bg = kids[0];
  auto bg_start = start_of(bg);
  in.reset();
  ASSERT_TRUE(c->wait()->success());
  EXPECT_FALSE(gone(bg, bg_start)) << "left behind while the job is open";
  job.reset();
  EXPECT_TRUE(eventually([&] { return gone(bg, bg_start); }, 1s));
}

// --- The shell job ------------------------------------------------------------

TEST(ProcJobShell, FirstAssignLogsCreationBeforeAssignmentAndLaterOnlyAssignment) {
  capture().take();
  ShellJobCell cell(create_shell_job);
  Child a = start("sleep 100 & sleep 100");
  Child b = start("sleep 100");
  cell.assign(a);
  cell.assign(b);
  cell.terminate();
  EXPECT_EQ(capture().take(), (std::vector<Line>{{log::Level::Info, kCreated},
                                                 {log::Level::Info, kForm},
                                                 {log::Level::Info, assigned(a.pid())},
                                                 {log::Level::Info, assigned(b.pid())},
                                                 {log::Level::Info, kTerminated}}));
  for (Child* c : {&a, &b}) {
    auto st = c->wait_for(1s);
    ASSERT_TRUE(st.has_value() && st->has_value()) << "still running after terminate";
    EXPECT_EQ((*st)->code, 1);  // the exit code terminate asks for
  }
}

TEST(ProcJobShell, FailedCreationLogsOnceAndThenNothing) {
  capture().take();
  int calls = 0;
  ShellJobCell cell([&]() -> Result<platform::Job> {
    ++calls;
    return fail("CreateJobObjectW 失败（err=12）");
  });
  Child c = start("sleep 100");
  cell.assign(c);
  cell.assign(c);
  cell.terminate();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture().take(), (std::vector<Line>{{log::Level::Warn,
                                                  "[proc-job] 创建壳作业失败（CreateJobObjectW 失败（err=12））—— "
                                                  "降级：崩溃场景仍可能残留子进程，由安装器钩子兜底"}}));
  EXPECT_TRUE(c.has_process()) << "an absent job ends nothing";
}

TEST(ProcJobShell, AKeeperThatDidNotStartIsLoggedInsteadOfTheCreationLine) {
  capture().take();
  ShellJobCell cell(create_shell_job, [] { return fail("fork: Resource temporarily unavailable (os error 11)"); });
  Child c = start("sleep 100");
  cell.assign(c);
  cell.terminate();
  EXPECT_EQ(capture().take(),
            (std::vector<Line>{{log::Level::Warn,
                                "[proc-job] 作业守护进程未能启动（fork: Resource temporarily unavailable (os error "
                                "11)）—— 客户端崩溃时作业的 cgroup 无人清理"},
                               {log::Level::Info, kForm},
                               {log::Level::Info, assigned(c.pid())},
                               {log::Level::Info, kTerminated}}));
}

TEST(ProcJobShell, AKeeperThatDiedIsReplacedAndLogged) {
  ASSERT_TRUE(kKeeperStarted);
  log_job_keeper_events();
  capture().take();
  const int old = platform::job_keeper_pid().value_or(0);
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  std::vector<Line> lines;
  ASSERT_TRUE(eventually(
      [&] {
        auto more = capture().take();
        lines.insert(lines.end(), more.begin(), more.end());
        return !lines.empty();
      },
      10s));
  const int now = platform::job_keeper_pid().value_or(0);
  EXPECT_NE(now, old);
  EXPECT_EQ(lines,
            (std::vector<Line>{{log::Level::Warn, "[proc-job] 作业守护进程 pid=" + std::to_string(old) +
                                                      " 已退出，已重新启动（pid=" + std::to_string(now) + "）"}}));
  EXPECT_TRUE(job_keeper_check().has_value());
}

TEST(ProcJobShell, TerminateBeforeAnyAssignCreatesTheJob) {
  capture().take();
  ShellJobCell cell(create_shell_job);
  cell.terminate();
  EXPECT_EQ(
      capture().take(),
      (std::vector<Line>{{log::Level::Info, kCreated}, {log::Level::Info, kForm}, {log::Level::Info, kTerminated}}));
}

TEST(ProcJobShell, AReapedChildIsReportedAndTheCallerGoesOn) {
  capture().take();
  ShellJobCell cell(create_shell_job);
  Child done = start("exit 0");
  ASSERT_TRUE(done.wait().has_value());
  cell.assign(done);
  EXPECT_EQ(
      capture().take(),
      (std::vector<Line>{{log::Level::Info, kCreated},
                         {log::Level::Info, kForm},
                         {log::Level::Warn, "[proc-job] 纳入子进程 pid=" + std::to_string(done.pid()) +
                                                " 失败（子进程无有效句柄）—— 该进程不受作业保护，退回退出清理兜底"}}));
}

TEST(ProcJobShell, ConcurrentFirstUsersShareOneJob) {
  capture().take();
  std::atomic<int> calls{0};
  ShellJobCell cell([&] {
    ++calls;
    std::this_thread::sleep_for(20ms);  // keep the others waiting on the cell
    return create_shell_job();
  });
  constexpr int kUsers = 6;
  std::vector<Child> children;
  for (int i = 0; i < kUsers; ++i) children.push_back(start("sleep 100"));
  std::latch go(kUsers);
  std::vector<std::thread> users;
  for (auto& c : children) {
    users.emplace_back([&] {
      go.arrive_and_wait();
      cell.assign(c);
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(calls.load(), 1);
  auto lines = capture().take();
  ASSERT_EQ(lines.size(), 2u + kUsers);
  EXPECT_EQ(lines[0].text, kCreated);
  EXPECT_EQ(lines[1].text, kForm);
  cell.terminate();
  for (auto& c : children) EXPECT_TRUE(c.wait_for(1s).value_or(std::nullopt).has_value());
}

TEST(ProcJobShell, ProcessWideJobEndsItsChildrenAndTheirChildren) {
  auto c = platform::spawn(sh("sleep 100 & echo started; sleep 100", platform::Stdio::Null, platform::Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  auto out = c->take_stdout();
  ASSERT_EQ(read_line(out.get()), "started");
  auto kids = children_of(c->pid());
  ASSERT_FALSE(kids.empty());
  const int bg = kids[0];
  auto bg_start = start_of(bg);
  assign_to_shell_job(*c);
  capture().take();
  terminate_shell_job();
  EXPECT_EQ(capture().take(), (std::vector<Line>{{log::Level::Info, kTerminated}}));
  EXPECT_TRUE(c->wait_for(1s).value_or(std::nullopt).has_value());
  EXPECT_TRUE(eventually([&] { return gone(bg, bg_start); }, 1s));
}

}  // namespace
}  // namespace vt::workspace
