// Processes that leave their session and lose their parent, and numbers
// handed out again: what a job must still hold, and what it must never hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job_test_support.hpp"
#include "platform/job.hpp"
#include "platform/keeper.hpp"
#include "platform/process.hpp"

namespace vt::platform {
namespace {

using namespace test;

// Three ways of leaving the session; each script ends at once, so the
// sleep's parent is gone before anything could look at it.
struct Pattern {
  const char* name;
  std::string (*script)(const std::string& marker);
};

const Pattern kPatterns[] = {
    {"setsid &", [](const std::string& m) { return "setsid sleep " + m + " &"; }},
    {"setsid -f", [](const std::string& m) { return "setsid -f sleep " + m; }},
    {"(setsid &)", [](const std::string& m) { return "(setsid sleep " + m + " &)"; }},
};

// Runs the pattern as the job's program and waits until the program has
// ended and the sleep has left its session: true when it is running then.
bool start_escapee(Job& job, const Pattern& p, const std::string& marker) {
  auto c = job.spawn(sh(p.script(marker)));
  if (!c) return false;
  auto st = c->wait();
  if (!st || !st->success()) return false;
  return eventually(
      [&] {
        auto found = marked(marker);
        return found.size() == 1 && found[0].sid == found[0].pid;
      },
      5s);
}

// --- Helper modes of this binary (run before main) ---------------------------

// escape:I:MARKER:K   (K: 1 with the keeper) start pattern I in a
//                     kill-on-close job, report "ready", wait to be killed.
// reuse:MARKER        see the test of that name; run in a pid namespace.
int escape_main(const std::string& args) {
  std::istringstream in(args);
  std::string index, marker, keeper;
  std::getline(in, index, ':');
  std::getline(in, marker, ':');
  std::getline(in, keeper, ':');
  if (keeper == "1" && !start_job_keeper_at(VT_JOB_KEEPER_PROGRAM)) return 2;
  Job job = make_job(kill_on_close());
  if (!start_escapee(job, kPatterns[std::atoi(index.c_str())], marker)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  pause_forever();
}

// The old form of a job killed the group of a reaped leader by its bare
// number. Here that number is handed to a stranger on purpose: the next pid
// of this namespace is set to it, and the stranger makes it the id of a
// session and group that live on after the stranger itself has ended.
int reuse_main(const std::string& marker) {
  Job job = make_job(JobLimits{});
  auto c = job.spawn(sh("exit 0"));
  if (!c || !c->wait()) return 2;
  const int stale = c->pid();
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << stale - 1;
    if (!last.flush()) return 4;  // cannot steer pids here
  }
  char sleep_path[] = "/bin/sleep";
  std::string arg = marker;
  char* argv[] = {sleep_path, arg.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::setsid();
    if (::fork() == 0) ::execve(sleep_path, argv, envp);
    ::_exit(0);
  }
  if (stranger != stale) return 4;
  ::waitpid(stranger, nullptr, 0);
  if (!eventually([&] { return marked(marker).size() == 1; }, 5s)) return 5;
  auto found = marked(marker)[0];
  if (found.pgid != stale || ::access(("/proc/" + std::to_string(stale)).c_str(), F_OK) == 0) return 6;
  (void)job.terminate(1);
  { Job gone = std::move(job); }
  std::printf("%s\n", running(found) ? "untouched" : "killed");
  std::fflush(stdout);
  kill_marked(marker);
  return 0;
}

int helper_main(const std::string& mode) {
  auto colon = mode.find(':');
  std::string verb = mode.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : mode.substr(colon + 1);
  if (verb == "escape") return escape_main(rest);
  if (verb == "reuse") return reuse_main(rest);
  return 64;
}

[[maybe_unused]] const bool kHelperMode = [] {
  if (const char* mode = std::getenv(kHelperVar)) ::_exit(helper_main(mode));
  return false;
}();

// --- Leaving the session ----------------------------------------------------------

TEST(JobEscape, TerminateEndsWhatLeftTheSession) {
  int index = 0;
  for (const auto& p : kPatterns) {
    SCOPED_TRACE(p.name);
    const std::string marker = unique_marker(index++);
    Job job = make_job(JobLimits{});
    ASSERT_TRUE(start_escapee(job, p, marker));
    EXPECT_EQ(job.active_process_count(), 1u);
    EXPECT_TRUE(job.terminate(1).has_value());
    // Reaped before terminate returns, not merely killed.
    EXPECT_FALSE(any_trace_of(marker));
    EXPECT_EQ(job.active_process_count(), 0u);
    kill_marked(marker);
  }
}

TEST(JobEscape, ClosingAKillOnCloseJobEndsWhatLeftTheSession) {
  int index = 10;
  for (const auto& p : kPatterns) {
    SCOPED_TRACE(p.name);
    const std::string marker = unique_marker(index++);
    {
      Job job = make_job(kill_on_close());
      ASSERT_TRUE(start_escapee(job, p, marker));
    }
    EXPECT_TRUE(eventually([&] { return !any_trace_of(marker); }, 3s));
    kill_marked(marker);
  }
}

TEST(JobEscape, ClosingAJobWithoutKillOnCloseLeavesItRunning) {
  const std::string marker = unique_marker(20);
  {
    Job job = make_job(JobLimits{});
    ASSERT_TRUE(start_escapee(job, kPatterns[1], marker));
  }
  EXPECT_EQ(marked(marker).size(), 1u);
  kill_marked(marker);
}

TEST(JobEscape, AClientKilledWithSigkillLeavesNothingOfItsJobs) {
  int index = 30;
  for (const char* keeper : {"1", "0"}) {
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
      SCOPED_TRACE(std::string(kPatterns[i].name) + (keeper[0] == '1' ? ", keeper" : ", no keeper"));
      const std::string marker = unique_marker(index++);
      auto client = spawn(helper("escape:" + std::to_string(i) + ":" + marker + ":" + keeper, Stdio::Pipe));
      ASSERT_TRUE(client.has_value()) << client.error().describe();
      UniqueFd out = client->take_stdout();
      ASSERT_EQ(read_line(out.get(), 10s), "ready");
      ASSERT_EQ(marked(marker).size(), 1u);
      ASSERT_TRUE(client->kill().has_value());
      ASSERT_TRUE(client->wait().has_value());
      EXPECT_TRUE(eventually([&] { return marked(marker).empty(); }, 5s)) << "outlived the client";
      kill_marked(marker);
    }
  }
}

// --- Numbers handed out again ---------------------------------------------------

TEST(JobEscape, ANumberHandedOutAgainIsNeverSignalled) {
  // A pid namespace of our own, where the next pid can be chosen.
  const std::string marker = unique_marker(40);
  SpawnSpec s;
  s.program = "unshare";
  s.args = {"--user", "--map-root-user", "--pid",
            "--fork", "--mount-proc",    std::filesystem::read_symlink("/proc/self/exe").string()};
  s.env = base_env();
  s.env.emplace_back(kHelperVar, "reuse:" + marker);
  s.stdout_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Null;
  auto ns = spawn(s);
  ASSERT_TRUE(ns.has_value()) << ns.error().describe();
  UniqueFd out = ns->take_stdout();
  std::string verdict = read_line(out.get(), 20s);
  auto st = ns->wait();
  ASSERT_TRUE(st.has_value());
  kill_marked(marker);
  if (verdict.empty() && st->code && (*st->code == 1 || *st->code == 4)) {
    GTEST_SKIP() << "no pid namespace with a settable next pid here (status " << *st->code << ")";
  }
  EXPECT_EQ(verdict, "untouched") << "status " << st->code.value_or(-1);
}

}  // namespace
}  // namespace vt::platform
