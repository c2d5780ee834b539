// What `make run` starts, under Xvfb: scripts/run-dev with the development
// control plane beside the client. The window goes from the start page to
// the plane's demo page on the saved development login, the page's Write
// button (focused on load, pressed with the keyboard) writes its file into
// the page's workspace, the run's password is printed and kept in the
// profile for its owner only, no token reaches either log, and the plane
// stops when the client ends.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/process_runner.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kBuildDir = fs::path(VT_CLIENT_BINARY).parent_path();

// The source tree: __FILE__ may be relative to the build folder.
fs::path source_root() {
  fs::path here(__FILE__);
  if (here.is_relative()) here = kBuildDir / here;
  return fs::weakly_canonical(here).parent_path().parent_path().parent_path();
}

std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The one profile run-dev made under `tmp`.
std::optional<fs::path> profile_in(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    if (e.path().filename().string().starts_with("veltrano-dev-")) return e.path();
  }
  return std::nullopt;
}

// The child of `parent` running `binary`.
std::optional<int> child_running(int parent, const fs::path& binary) {
  std::istringstream in(read_or_empty(fmt::format("/proc/{}/task/{}/children", parent, parent)));
  for (int pid = 0; in >> pid;) {
    std::error_code ec;
    if (fs::equivalent(fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec), binary, ec)) return pid;
  }
  return std::nullopt;
}

bool accepts_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// Kills what a failed run leaves: the client outlives a killed run-dev.
struct Reaper {
  pid_t client = 0;  // 0: none
  ~Reaper() {
    if (client > 0) ::kill(client, SIGKILL);
  }
};

TEST(RunDev, WindowReachesTheDemoPageAndItsWriteLandsInTheWorkspace) {
  char tmpl[] = "/tmp/vt-run-dev-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  const fs::path out = tmp / "run-dev.out";

  std::map<std::string, std::string> env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TMPDIR", tmp.string()},
      {"VT_BUILD_DIR", kBuildDir.string()},
      {"VT_DEV_PORT", "0"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
  };
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  ASSERT_TRUE(env.contains("DISPLAY")) << "runs under tests/e2e/with-display";
  ASSERT_TRUE(fs::exists(kBuildDir / "vt-dev-control-plane")) << "build the vt-dev-control-plane target";
  const std::string script = (source_root() / "scripts" / "run-dev").string();
  test::ClientProcess run("/bin/sh", {"-c", "exec bash \"$0\" > \"$1\" 2>&1", script, out.string()}, env);
  Reaper reaper;

  auto said = [&] { return read_or_empty(out); };
  std::optional<fs::path> profile;
  ASSERT_TRUE(test::eventually([&] { return (profile = profile_in(tmp)).has_value(); }, 30s)) << said();
  std::smatch m;
  std::string text;
  const std::regex listening(R"(development control plane on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(test::eventually([&] { return std::regex_search(text = said(), m, listening); }, 30s)) << said();
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  // This run's password: on the terminal, and in the profile for its owner only.
  const fs::path password_file = *profile / "dev-control-plane.password";
  struct stat mode {};
  ASSERT_EQ(::stat(password_file.c_str(), &mode), 0) << said();
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  std::string password = read_or_empty(password_file);
  if (password.ends_with('\n')) password.pop_back();
  EXPECT_GE(password.size(), 16u);
  EXPECT_TRUE(test::eventually([&] { return has(said(), "this run's password: " + password + " "); }, 10s)) << said();
  const std::string page = fmt::format("http://127.0.0.1:{}/index.html", port);
  auto log = [&] { return test::client_log(*profile); };

  // The demo page loaded in the window, its IPC works, and it has set up its workspace.
  ASSERT_TRUE(test::eventually([&] { return has(log(), "[ipc-probe] ✅ " + page); }, 60s)) << log() << said();
  ASSERT_TRUE(test::eventually([&] { return has(said(), "reply dev-1: result"); }, 20s)) << said();
  const fs::path workspace = *profile / "veltrano" / "demo";
  EXPECT_TRUE(fs::is_directory(workspace));
  // The client runs from its copy in the profile, with the development sidecar beside it.
  const fs::path copy = *profile / "app" / "veltrano-client";
  const std::optional<int> client = child_running(run.pid(), copy);
  ASSERT_TRUE(client) << "no client process under run-dev";
  reaper.client = *client;
  EXPECT_TRUE(
      fs::exists(copy.parent_path() / "resources" / "sidecar" / "zph" / "bin" / "zephara-sdk-runtime-linux-x64"));
  EXPECT_TRUE(has(log(), "[runtime] 已定位 sidecar")) << log();

  // The Write button has the focus: Return in the window presses it. A key
  // sent before the window has the input focus is lost, so it is sent again.
  const fs::path written = workspace / "hello.txt";
  bool landed = false;
  for (int attempt = 0; attempt < 3 && !landed; ++attempt) {
    int rc = std::system("xdotool search --sync --onlyvisible --name . windowfocus --sync %1 key Return");
    ASSERT_EQ(rc, 0) << "xdotool failed";
    landed = test::eventually([&] { return fs::exists(written); }, 10s);
  }
  ASSERT_TRUE(landed) << said() << log();
  EXPECT_TRUE(test::eventually([&] { return read_or_empty(written) == "Hello from the demo page"; }, 5s));
  EXPECT_TRUE(test::eventually([&] { return has(said(), ": file.write"); }, 5s)) << said();

  // Development tokens are "dev." and 48 hex digits; none is ever logged.
  const std::regex token(R"(dev\.[0-9a-f]{48})");
  EXPECT_FALSE(std::regex_search(said(), token)) << said();
  EXPECT_FALSE(std::regex_search(log(), token));

  // The client ends; run-dev stops the plane and ends with the client's status.
  ::kill(reaper.client, SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << said();
  reaper.client = 0;
  EXPECT_TRUE(test::eventually([&] { return !accepts_on(port); }, 10s));
  EXPECT_TRUE(has(said(), "dev-control-plane: stopped")) << said();

  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace vt
