#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/process_table.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

// A program that reports on itself into `dir`, then waits (bounded) for
// `dir`/release before it writes `dir`/done and ends.
constexpr const char* kReporter = R"sh(d="$1"; shift
std="stdin=$(readlink /proc/$$/fd/0) stdout=$(readlink /proc/$$/fd/1) stderr=$(readlink /proc/$$/fd/2)"
{
  echo "args=$*"
  echo "pid=$$"
  echo "$std"
  if [ -e /proc/$$/fd/$LEAK ]; then echo "leak=yes"; else echo "leak=no"; fi
} > "$d/report.tmp"
mv "$d/report.tmp" "$d/report"
i=0
while [ ! -e "$d/release" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
touch "$d/done"
)sh";

class DetachedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-detached-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Whatever still waits ends now.
    test::write_text(dir / "release", "");
    test::eventually([&] { return !fs::exists(dir / "report") || fs::exists(dir / "done"); });
    fs::remove_all(dir);
  }
  SpawnSpec reporter(int leak_fd = 0) const {
    SpawnSpec launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", kReporter, "sh", dir.string(), "first arg", "second"};
    launch.env = {{"PATH", "/usr/bin:/bin"}, {"LEAK", std::to_string(leak_fd)}};
    return launch;
  }
  std::string report() const { return test::read_text(dir / "report"); }
  static int field(const std::string& report, const std::string& name) {
    auto at = report.find(name + "=");
    return at == std::string::npos ? -1 : std::stoi(report.substr(at + name.size() + 1));
  }

  fs::path dir;
};

TEST_F(DetachedStart, RunsInASessionOfItsOwnOutsideTheClient) {
  // A descriptor the client leaves inheritable must still not reach it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto pid = spawn_detached(reporter(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(pid) << pid.error().describe();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "report"); }));
  const std::string r = report();
  EXPECT_NE(r.find("args=first arg second\n"), std::string::npos) << r;
  EXPECT_EQ(field(r, "pid"), *pid);
  EXPECT_NE(r.find("stdin=/dev/null stdout=/dev/null stderr=/dev/null"), std::string::npos) << r;
  EXPECT_NE(r.find("leak=no"), std::string::npos) << r;

  auto info = read_process(*pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sid, *pid);
  EXPECT_EQ(info->pgid, *pid);
  EXPECT_NE(info->ppid, ::getpid());
  for (int child : child_pids(::getpid())) EXPECT_NE(child, *pid);
  // The middle process is reaped already: the client has no child left.
  EXPECT_TRUE(child_pids(::getpid()).empty());

  test::write_text(dir / "release", "");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "done"); }));
}

TEST_F(DetachedStart, FailsWithTheErrnoOfAMissingProgramOrABadMode) {
  SpawnSpec missing;
  missing.program = (dir / "no-such-program").string();
  auto r = spawn_detached(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().op, "execve");
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_EQ(r.error().text(), os_error_text(ENOENT));

  SpawnSpec not_executable = missing;
  test::write_text(dir / "plain", "#!/bin/sh\n");
  not_executable.program = (dir / "plain").string();
  auto denied = spawn_detached(not_executable);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().err, EACCES);

  SpawnSpec bad_cwd = reporter();
  bad_cwd.cwd = dir / "missing-folder";
  auto cwd = spawn_detached(bad_cwd);
  ASSERT_FALSE(cwd);
  EXPECT_EQ(cwd.error().op, "chdir");

  SpawnSpec piped = reporter();
  piped.stdout_mode = Stdio::Pipe;
  auto mode = spawn_detached(piped);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().err, EINVAL);
  EXPECT_FALSE(fs::exists(dir / "report"));
  EXPECT_TRUE(child_pids(::getpid()).empty());
}

TEST_F(DetachedStart, OutlivesTheProcessThatStartedIt) {
  // A helper starts the program and ends; had the program a parent-death
  // signal, a job or a reaper of the helper's, it would end with it.
  const SpawnSpec launch = reporter();
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    auto pid = spawn_detached(launch);
    ::_exit(pid ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "report"); }));
  const int pid = field(report(), "pid");
  auto info = read_process(pid);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->zombie());
  EXPECT_NE(info->ppid, helper);
  test::write_text(dir / "release", "");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "done"); }));
}

}  // namespace
}  // namespace vt::platform
