// What a program inside a job does to its reaper, and the job's ends: the
// program must not break out, whichever way the job then ends.
//
// Each case leaves `sleep <marker>` running inside the job, after the
// program has tried to break its reaper; each ending must leave nothing of
// it. Every combination runs in a helper process of its own (a stand-in
// for the client): as this process's user (root in CI: the privileged
// form), as nobody (the form a desktop user gets), or asking for the
// fallback form.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "job_test_support.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"

namespace vt::platform {
namespace {

using namespace test;

struct Case {
  const char* name;
  std::string (*script)(const std::string& marker);
  bool fallback_holds;  // the fallback form keeps it inside (README lists the rest)
};

// "ready" once the program has done its worst and the sleep runs.
const Case kCases[] = {
    {"kill -9 $PPID", [](const std::string& m) { return "sleep " + m + " & kill -9 $PPID; echo ready; sleep 100"; },
     false},
    {"kill -STOP $PPID",
     [](const std::string& m) { return "sleep " + m + " & kill -STOP $PPID; echo ready; sleep 100"; }, true},
    // Only where the reaper is pid 1 of a namespace of the job's own: anywhere
    // else it would reach every process the user may signal.
    {"kill -9 -1",
     [](const std::string& m) {
       return "[ \"$PPID\" = 1 ] || exit 9; kill -9 -1; sleep " + m + " & echo ready; sleep 100";
     },
     false},
    {"setsid double fork", [](const std::string& m) { return "(setsid sleep " + m + " &); echo ready; sleep 100"; },
     true},
};

enum class Form { Own, Nobody, Fallback };
enum class Ending { Terminate, KillOnClose, ClientKilled };

const char* form_name(Form f) { return f == Form::Own ? "own user" : f == Form::Nobody ? "nobody" : "fallback"; }
const char* ending_name(Ending e) {
  return e == Ending::Terminate ? "terminate" : e == Ending::KillOnClose ? "kill-on-close" : "client killed";
}

// --- Helper mode: contain:FORM:CASE:ENDING:MARKER -----------------------------
//
// Prints "ready" once the case runs (then, for ClientKilled, waits to be
// killed), and for the other endings one more line: "ended" when nothing
// of the case is left, otherwise what went wrong. "no-namespace" when the
// form asked for cannot be had here.

// Then as a desktop user's client is: the change of ids made this process
// non-dumpable, which an ordinary user's never is.
bool drop_to_nobody() {
  const gid_t gid = 65534;
  const uid_t uid = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid &&
         ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

int contain_main(const std::string& args) {
  std::istringstream in(args);
  std::string form_s, case_s, ending_s, marker;
  std::getline(in, form_s, ':');
  std::getline(in, case_s, ':');
  std::getline(in, ending_s, ':');
  std::getline(in, marker, ':');
  const auto form = static_cast<Form>(std::atoi(form_s.c_str()));
  const auto ending = static_cast<Ending>(std::atoi(ending_s.c_str()));
  const Case& c = kCases[std::atoi(case_s.c_str())];
  auto say = [](const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
  };
  if (form == Form::Nobody && !drop_to_nobody()) return 2;
  auto made = Job::create({}, form == Form::Fallback ? TreeForm::Shared : TreeForm::Sealed);
  if (!made || !made->set_limits(kill_on_close())) return 3;
  std::optional<Job> job(std::move(*made));
  if (form != Form::Fallback && job->form() != TreeForm::Sealed) {
    say("no-namespace");
    return 0;
  }
  auto child = job->spawn(sh(c.script(marker), Stdio::Pipe));
  if (!child) return 4;
  UniqueFd out = child->take_stdout();
  if (read_line(out.get(), 10s) != "ready" || !eventually([&] { return marked(marker).size() == 1; }, 10s)) {
    say("not started");
    return 0;
  }
  say("ready");
  switch (ending) {
    case Ending::Terminate:
      if (!job->terminate(1)) {
        say("terminate failed");
        return 0;
      }
      // Reaped before terminate returns, and the program's end is known.
      if (any_trace_of(marker)) {
        say("left after terminate");
        return 0;
      }
      if (auto st = child->wait_for(5s); !st || !*st || (*st)->code != 1) {
        say("no exit status");
        return 0;
      }
      break;
    case Ending::KillOnClose:
      job.reset();
      if (!eventually([&] { return !any_trace_of(marker); }, 5s)) {
        say("left after close");
        return 0;
      }
      break;
    case Ending::ClientKilled:
      pause_forever();
  }
  say("ended");
  return 0;
}

// --- Helper mode: forks ---------------------------------------------------------
//
// As an ordinary user (nobody, when the test runs as root), a job with an
// active-process limit whose program forks far past it, each child staying
// until the program ends: prints "<forks that succeeded> <forks refused>",
// or "no-user-namespace" when the job's reaper got none here.

constexpr std::uint32_t kForkLimit = 16;
constexpr int kForkTries = 40;

// Forks kForkTries children that wait on a pipe, then lets them go.
std::string forker() {
  return "import os\n"
         "r, w = os.pipe()\n"
         "ok = refused = 0\n"
         "for _ in range(" +
         std::to_string(kForkTries) +
         "):\n"
         "    try:\n"
         "        pid = os.fork()\n"
         "    except OSError:\n"
         "        refused += 1\n"
         "        continue\n"
         "    if pid == 0:\n"
         "        os.close(w)\n"
         "        os.read(r, 1)\n"
         "        os._exit(0)\n"
         "    ok += 1\n"
         "print(ok, refused, flush=True)\n"
         "os.close(w)\n"
         "while True:\n"
         "    try:\n"
         "        os.wait()\n"
         "    except ChildProcessError:\n"
         "        break\n";
}

std::string user_namespace_of(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/user", ec).string();
}

int forks_main() {
  if (::geteuid() == 0 && !drop_to_nobody()) return 2;
  auto job = Job::create();
  JobLimits limits = kill_on_close();
  limits.active_processes = kForkLimit;
  if (!job || !job->set_limits(limits)) return 3;
  SpawnSpec spec = plain("/usr/bin/python3", {"-c", forker()});
  spec.stdout_mode = Stdio::Pipe;
  auto child = job->spawn(spec);
  if (!child) return 4;
  UniqueFd out = child->take_stdout();
  if (job->form() != TreeForm::Sealed || user_namespace_of(child->pid()) == user_namespace_of(::getpid())) {
    std::printf("no-user-namespace\n");
    return 0;
  }
  std::printf("%s\n", read_line(out.get(), 30s).c_str());
  std::fflush(stdout);
  (void)child->wait_for(30s);
  return 0;
}

[[maybe_unused]] const bool kHelperMode = [] {
  if (const char* mode = std::getenv(kHelperVar)) {
    std::string m(mode);
    if (m.rfind("contain:", 0) == 0) ::_exit(contain_main(m.substr(8)));
    if (m == "forks") ::_exit(forks_main());
    ::_exit(64);
  }
  return false;
}();

// --- The matrix ---------------------------------------------------------------

void run_matrix(Form form, int first_marker) {
  int index = first_marker;
  for (std::size_t ci = 0; ci < std::size(kCases); ++ci) {
    const Case& c = kCases[ci];
    if (form == Form::Fallback && !c.fallback_holds) continue;
    for (Ending ending : {Ending::Terminate, Ending::KillOnClose, Ending::ClientKilled}) {
      // A stopped fallback reaper cannot act on the client's death.
      if (form == Form::Fallback && ending == Ending::ClientKilled && ci == 1) continue;
      SCOPED_TRACE(std::string(form_name(form)) + ", " + c.name + ", " + ending_name(ending));
      const std::string marker = unique_marker(index++);
      auto client = spawn(helper("contain:" + std::to_string(static_cast<int>(form)) + ":" + std::to_string(ci) + ":" +
                                     std::to_string(static_cast<int>(ending)) + ":" + marker,
                                 Stdio::Pipe));
      ASSERT_TRUE(client.has_value()) << client.error().describe();
      UniqueFd out = client->take_stdout();
      const std::string first = read_line(out.get(), 20s);
      if (first == "no-namespace") {
        (void)client->wait_for(10s);
        GTEST_SKIP() << "no PID namespace can be made here for " << form_name(form);
      }
      ASSERT_EQ(first, "ready");
      if (ending == Ending::ClientKilled) {
        ASSERT_TRUE(client->kill().has_value());
        ASSERT_TRUE(client->wait_for(10s).has_value());
        EXPECT_TRUE(eventually([&] { return !any_trace_of(marker); }, 10s)) << "outlived the client";
      } else {
        EXPECT_EQ(read_line(out.get(), 20s), "ended");
        auto st = client->wait_for(10s);
        ASSERT_TRUE(st.has_value() && st->has_value());
        EXPECT_TRUE((*st)->success());
      }
      kill_marked(marker);
    }
  }
}

TEST(JobContain, TheProgramCannotBreakItsReaperWithTheClientsOwnUser) { run_matrix(Form::Own, 0); }

TEST(JobContain, TheProgramCannotBreakItsReaperAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root; as an ordinary user the first test is this one";
  run_matrix(Form::Nobody, 20);
}

TEST(JobContain, TheFallbackFormHoldsWhatItCan) { run_matrix(Form::Fallback, 40); }

// Where the job's reaper has a user namespace of its own (an ordinary
// user's client), the kernel refuses each fork beyond the process limit:
// no burst of forks gets past it before the watcher's next pass.
TEST(JobContain, ForksBeyondTheProcessLimitFailAtOnceInAUserNamespace) {
  auto client = spawn(helper("forks", Stdio::Pipe));
  ASSERT_TRUE(client.has_value()) << client.error().describe();
  UniqueFd out = client->take_stdout();
  const std::string line = read_line(out.get(), 60s);
  auto st = client->wait_for(30s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  ASSERT_TRUE((*st)->success()) << "helper failed with " << (*st)->code.value_or(-1);
  if (line == "no-user-namespace") GTEST_SKIP() << "the job's reaper has no user namespace of its own here";
  int ok = -1, refused = -1;
  std::istringstream(line) >> ok >> refused;
  EXPECT_EQ(ok + refused, kForkTries) << line;
  EXPECT_LE(ok + 1, static_cast<int>(kForkLimit)) << "the program and its children at once: " << line;
  EXPECT_GT(refused, 0) << line;
}

// The fallback's own limit, kept in view: a program can end its reaper
// there, and the fallback then reports the program as killed at once.
TEST(JobContain, AFallbackReaperKilledFromInsideEndsTheWait) {
  auto job = Job::create({}, TreeForm::Shared);
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->form(), TreeForm::Shared);
  // exec: the program itself is what waits, so nothing of it outlives the
  // test holding the test's output open.
  auto c = job->spawn(sh("kill -9 $PPID; exec sleep 100"));
  ASSERT_TRUE(c.has_value());
  auto st = c->wait_for(10s);
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->signal, SIGKILL);
}

// Inside its namespace a program's own numbers name it in /proc.
TEST(JobContain, AProgramSeesItsOwnNumbersInProc) {
  auto job = Job::create();
  ASSERT_TRUE(job.has_value());
  if (job->form() != TreeForm::Sealed) GTEST_SKIP() << "no PID namespace here";
  auto c = job->spawn(sh("echo $$ $PPID; cat /proc/$$/comm", Stdio::Pipe));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(read_all(c->take_stdout()), "2 1\nsh\n");
  EXPECT_TRUE(c->wait()->success());
}

}  // namespace
}  // namespace vt::platform

namespace vt::platform {
namespace {

// A program that ends at once leaves its child to the reaper, maybe before
// the client has found the program among the reaper's children.
TEST(JobContain, AProgramThatEndsAtOnceLeavingAChildStillStarts) {
  const std::string marker = unique_marker(60);
  for (int i = 0; i < 20; ++i) {
    auto job = Job::create();
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(job->set_limits(kill_on_close()).has_value());
    auto c = job->spawn(sh("sleep " + marker + " & exit 0"));
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st.has_value() && st->has_value());
    EXPECT_TRUE((*st)->success());
  }
  EXPECT_TRUE(eventually([&] { return !any_trace_of(marker); }, 10s));
  kill_marked(marker);
}

}  // namespace
}  // namespace vt::platform
