// How the real client binary is put together at run time: the headless
// client maps none of the window libraries, the job keeper is a program of
// its own, a GTK client without its backend module says which file it
// missed, and the module binds to what the client exports.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string maps_of(int pid) { return test::read_text("/proc/" + std::to_string(pid) + "/maps"); }

std::string comm_of(int pid) {
  std::string c = test::read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(test::read_text(t.path() / "children"));
    int c = 0;
    while (in >> c) out.push_back(c);
  }
  return out;
}

struct Ended {
  int code = -1;
  std::string err;  // what it wrote to stderr
};

// Runs the GTK client `program` to its end.
Ended run_gtk_client(const fs::path& program, const std::map<std::string, std::string>& env) {
  platform::SpawnSpec launch;
  launch.program = program.string();
  for (const auto& [k, v] : env) launch.env.emplace_back(k, v);
  launch.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(launch);
  EXPECT_TRUE(child.has_value()) << child.error().describe();
  if (!child) return {};
  platform::UniqueFd err = child->take_stderr();
  auto st = child->wait_for(60s);
  // What it wrote before it ended (the pipe closes with the client).
  Ended out;
  char buf[4096];
  pollfd pfd{err.get(), POLLIN, 0};
  while (::poll(&pfd, 1, 5000) > 0) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(st.has_value() && st->has_value()) << out.err;
  if (st && *st && (*st)->code) out.code = *(*st)->code;
  return out;
}

TEST(ClientBackend, TheHeadlessClientMapsNoWindowLibraryAndItsKeeperNothingOfTheClient) {
  test::TempHome home;
  test::ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home.path()));
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), "生效值："); }, 10s));

  // GLib is in the list too: nothing of the headless client needs it, and
  // it pulls in more than itself.
  const std::string maps = maps_of(p.pid());
  for (const char* lib : {"libvt_shell_gtk.so", "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                          "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so", "libgio-2.0.so", "libglib-2.0.so"}) {
    EXPECT_FALSE(has(maps, lib)) << lib;
  }

  int keeper = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (int c : children_of(p.pid())) {
          if (comm_of(c) == "vt-job-keeper") keeper = c;
        }
        return keeper != 0;
      },
      10s));
  // Exec'ed, not a copy of the client: neither its image nor its libraries
  // (the sanitizer build's runtime brings the C++ library: not listed).
  const std::string kept = maps_of(keeper);
  EXPECT_TRUE(has(kept, "/vt-job-keeper")) << kept;
  for (const char* lib : {"veltrano-client", "libcrypto", "libcurl", "libsodium"}) EXPECT_FALSE(has(kept, lib)) << lib;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(ClientBackend, WithoutItsModuleTheGtkClientEndsNamingTheModule) {
  // The client alone in a folder of its own (a hard link: the executable's
  // folder is the link's).
  test::TempHome home;
  const fs::path dir = fs::path(VT_CLIENT_BINARY).parent_path() / ("no-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(VT_CLIENT_BINARY, dir / "veltrano-client", ec);
  if (ec) fs::copy_file(VT_CLIENT_BINARY, dir / "veltrano-client");

  const Ended e = run_gtk_client(dir / "veltrano-client", test::client_env(home.path()));
  fs::remove_all(dir, ec);
  EXPECT_EQ(e.code, 101) << e.err;
  EXPECT_TRUE(has(e.err, "cannot load the GTK backend module: cannot load " + (dir / "libvt_shell_gtk.so").string()))
      << e.err;
  EXPECT_TRUE(has(e.err, "use --headless")) << e.err;
}

TEST(ClientBackend, TheModuleBindsToWhatTheClientExports) {
  // The module loads with every symbol bound at once, so a name the client
  // does not export fails the load; without a display the backend then
  // ends the client at its start instead.
  test::TempHome home;
  auto env = test::client_env(home.path());
  env.erase("DISPLAY");
  const Ended e = run_gtk_client(VT_CLIENT_BINARY, env);
  EXPECT_EQ(e.code, 101) << e.err;
  EXPECT_FALSE(has(e.err, "cannot load the GTK backend module")) << e.err;
  EXPECT_TRUE(has(e.err, "cannot open a display for the GTK backend")) << e.err;
}

}  // namespace
}  // namespace vt
