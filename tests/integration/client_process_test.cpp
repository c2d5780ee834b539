// The real client binary: start-up report, exit on signals, exit steps, a
// FIFO planted at its log's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::ClientProcess;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ClientProcess, StartupReportNamesRemovedSwitchesWithoutTheirValues) {
  test::TempHome home;
  auto env = test::client_env(home.path());
  env["VT_FOO"] = "secret-value";
  env["VT_DATA_ROOT"] = "/should/not/apply";
  ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, env);
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), "生效值："); }, 10s));
  std::string log = test::client_log(home.path());
  EXPECT_TRUE(has(log, "[开关收口] 摘除环境变量 VT_FOO（原值 12 字节）"));
  EXPECT_TRUE(has(log, "[开关收口] 摘除环境变量 VT_DATA_ROOT"));
  EXPECT_FALSE(has(log, "secret-value"));
  EXPECT_TRUE(has(log, "VT_DEV=(内置默认); VT_SANDBOX_ENABLED=(内置默认)"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(ClientProcess, CleanEnvironmentIsReportedAsClean) {
  test::TempHome home;
  ClientProcess p(VT_CLIENT_BINARY, {"--headless", "--unknown-flag"}, test::client_env(home.path()));
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), "生效值："); }, 10s));
  EXPECT_TRUE(has(test::client_log(home.path()), "[开关收口] 环境干净：未发现外部 VT_* 行为开关"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(ClientProcess, ASignalDuringLibraryStartRunsTheExitSteps) {
  test::TempHome home;
  auto env = test::client_env(home.path());
  env["LD_PRELOAD"] = VT_RAISE_SIGTERM_PRELOAD;
  ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, env);
  EXPECT_EQ(p.wait(30s), 0);  // not 128 + SIGTERM: the watch was in place
  EXPECT_TRUE(has(test::client_log(home.path()), "INFO [proc-job] 已终止作业内全部子进程"));
}

TEST(ClientProcess, EachExitSignalRunsTheExitSteps) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    test::TempHome home;
    ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
    ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), "生效值："); }, 10s));
    p.signal(sig);
    EXPECT_EQ(p.wait(10s), 0) << sig;
    std::string log = test::client_log(home.path());
    EXPECT_TRUE(has(log, "INFO [proc-job] 已终止作业内全部子进程")) << sig;
    // Nothing ran, so neither stop record appears.
    EXPECT_FALSE(has(log, "[runtime] 退出清理")) << sig;
  }
}

// A FIFO planted at today's log name holds neither the start nor the exit:
// the client connects, answers and ends on SIGTERM, and the FIFO lies aside
// while the day's log is a file again.
TEST(ClientProcess, AFifoAtTodaysLogNameHoldsNeitherTheStartNorTheExit) {
  test::TempHome home;
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  test::write_client_config(home.path(), cp.ws_url(), "secret-token-1");
  const std::filesystem::path logs = home.path() / ".vt-data" / "logs";
  std::filesystem::create_directories(logs);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  const std::string name = "zph-" + std::string(day) + ".log";
  ASSERT_EQ(::mkfifo((logs / name).c_str(), 0600), 0);

  ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
  ASSERT_TRUE(cp.wait_upgrades(1, 60s)) << "the client never connected";
  ASSERT_TRUE(cp.wait_frames(0, 1, 30s));  // it registers first
  cp.request(0, 1, "ping");
  auto pong = cp.wait_reply_text(0, 1, 30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, R"({"id":1,"result":{"pong":true}})");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);

  struct stat st {};
  ASSERT_EQ(::lstat((logs / name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(has(test::read_text(logs / name), name + " 不是普通文件，已移到 " + name + ".aside-"));
  int fifos = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      ++fifos;
      EXPECT_TRUE(e.path().filename().string().starts_with(name + ".aside-")) << e.path();
    }
  }
  EXPECT_EQ(fifos, 1);
}

// A link planted at the logs folder's name leads nowhere: the client still
// starts, connects and ends, and the log cap (200 MiB) deletes none of the
// "log" files of the folder the link points to, though they are past it
// (sparse: no disk is used).
TEST(ClientProcess, ALinkAtTheLogsFolderLeavesTheFolderItPointsToAlone) {
  namespace fs = std::filesystem;
  test::TempHome home;
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  test::write_client_config(home.path(), cp.ws_url(), "secret-token-1");
  const fs::path outside = home.path() / "elsewhere";
  fs::create_directories(outside);
  test::write_text(outside / "server.log", "theirs\n");
  fs::resize_file(outside / "server.log", std::uintmax_t{300} << 20);
  test::write_text(outside / "a.log", "older\n");
  fs::create_directories(home.path() / ".vt-data");
  fs::create_directory_symlink(outside, home.path() / ".vt-data" / "logs");

  ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
  ASSERT_TRUE(cp.wait_upgrades(1, 60s)) << "the client never connected";
  ASSERT_TRUE(cp.wait_frames(0, 1, 30s));
  cp.request(0, 1, "ping");
  ASSERT_TRUE(cp.wait_reply_text(0, 1, 30s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);

  EXPECT_TRUE(fs::is_symlink(home.path() / ".vt-data" / "logs"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "server.log"}));
  EXPECT_EQ(fs::file_size(outside / "server.log"), std::uintmax_t{300} << 20);
  EXPECT_EQ(test::read_text(outside / "a.log"), "older\n");
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string kids = test::read_text(t.path() / "children");
    std::istringstream in(kids);
    int c = 0;
    while (in >> c) out.push_back(c);
  }
  return out;
}

bool alive(int pid) {
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ClientProcess, SigkillLeavesNoChildRunning) {
  test::TempHome home;
  test::ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
  ASSERT_TRUE(
      test::eventually([&] { return test::client_log(home.path()).find("生效值：") != std::string::npos; }, 10s));
  std::vector<int> kids = children_of(p.pid());
  ASSERT_FALSE(kids.empty()) << "the job keeper should be running";
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(10s), 128 + SIGKILL);
  for (int k : kids) {
    EXPECT_TRUE(test::eventually([&] { return !alive(k); }, 5s)) << "child " << k << " outlived the client";
  }
}

}  // namespace
}  // namespace vt
