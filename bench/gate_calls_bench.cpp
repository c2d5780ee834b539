// What one file method costs in path look-ups, seen from outside.
//
// A child process runs the client's session with the application's method
// table against a fake control plane on loopback. For each method, strace
// is attached to the child (every thread), 20 requests are answered one
// after another, and strace is detached again: the calls between the
// attach and the detach are the requests' own. Counted are the calls that
// resolve a path or read metadata (strace's %file, %stat, %lstat and
// %fstat classes: openat, openat2, newfstatat, statx, readlink, fstat,
// renameat, ...), per request.
//
// Goals, by a relative name in the workspace: a 5-byte file.read at most 6
// calls, file.stat 5, a 5-byte file.write 7, and no readlink at all.
//
// Usage: gate_calls_bench [--keep]   (--keep leaves the traces in /tmp)
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_children.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::test::FakeControlPlane;

constexpr std::size_t kActs = 20;
fs::path workspace;  // the client's workspace root (inherited across fork)

[[noreturn]] void run_client(int from_parent) {
  // strace runs beside this process, not above it.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

// Whether every thread of `pid` is traced.
bool all_traced(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    bool traced = false;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
    }
    if (!traced) return false;
    any = true;
  }
  return any;
}

class Trace {
 public:
  Trace(pid_t pid, fs::path log) : log_(std::move(log)) {
    const std::string p = std::to_string(pid);
    const std::string o = log_.string();
    std::vector<std::string> args{"strace", "-f", "-qq", "-e", "trace=%file,%stat,%lstat,%fstat", "-o", o, "-p", p};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  [[nodiscard]] bool spawned() const { return pid_ > 0; }
  [[nodiscard]] bool started(pid_t traced) const {
    if (pid_ < 0) return false;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      if (all_traced(traced)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Detaches and returns the calls by name.
  std::map<std::string, int> finish() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::map<std::string, int> calls;
    std::ifstream in(log_);
    std::string line;
    static const std::regex call(R"(^\d+\s+([a-z0-9_]+)\()");
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, call)) ++calls[m[1].str()];
    }
    return calls;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

struct Act {
  const char* method;
  const char* params;
  int goal;
};

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  if (argc > 1 && !keep) {
    std::fprintf(stderr, "usage: gate_calls_bench [--keep]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  vt::test::TempHome home;
  workspace = home.path() / "ws";
  fs::create_directories(workspace);
  vt::test::write_text(workspace / "a.txt", "hello");
  vt::bench::Children children;
  Child client = children.fork(run_client);

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "gate_calls_bench")) return 1;
  const Act acts[] = {
      {"file.read", R"({"path":"a.txt"})", 6},
      {"file.stat", R"({"path":"a.txt"})", 5},
      {"file.write", R"({"path":"w.txt","content":"aGVsbG8="})", 7},
  };
  bool met = true;
  std::printf("path look-ups per request, %zu requests by a relative name, client session under strace -f\n", kActs);
  // A round of each first: what is made once per run (the pool's threads
  // among it) is not counted.
  for (const Act& act : acts) fake.drive(0, kActs, 1, 60s, act.method, act.params);
  for (const Act& act : acts) {
    const fs::path log = fs::temp_directory_path() / fmt::format("gate_calls_{}_{}.trace", act.method, ::getpid());
    Trace trace(client.pid, log);
    if (!trace.spawned()) {
      std::printf("strace is not installed: nothing measured\n");
      vt::bench::Children::end(client);
      return 0;
    }
    if (!trace.started(client.pid)) {
      std::fprintf(stderr, "gate_calls_bench: strace did not attach\n");
      trace.finish();
      vt::bench::Children::end(client);
      return 1;
    }
    const vt::test::DriveStats stats = fake.drive(0, kActs, 1, 60s, act.method, act.params);
    auto calls = trace.finish();
    if (!keep) fs::remove(log);
    int total = 0;
    std::string parts;
    for (const auto& [name, n] : calls) {
      total += n;
      parts += fmt::format(" {}={:.2f}", name, static_cast<double>(n) / kActs);
    }
    const double per = static_cast<double>(total) / kActs;
    const int readlinks = calls["readlink"] + calls["readlinkat"];
    const bool ok = stats.complete && stats.errors == 0 && per <= act.goal && readlinks == 0;
    met = met && ok;
    std::printf("%-11s %6.2f  (goal <= %d, no readlink: %s)%s\n", act.method, per, act.goal, ok ? "met" : "MISSED",
                parts.c_str());
  }
  vt::bench::Children::end(client);
  std::printf("goals: %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
