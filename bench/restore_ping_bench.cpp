// A ping right behind the restore of a large file.
//
// A child process runs the client's session with the application's method
// table against a fake control plane on loopback, its workspace holding a
// 64 MiB file with one version in its history. The fake sends a
// `file.restore` of it and, at once, a `ping`, and times each reply from
// the moment the two were sent. Rounds: 5; medians reported. The restore
// works on the blocking pool, so the ping is answered long before it.
//
// Usage: restore_ping_bench
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_children.hpp"
#include "platform/confined_dir.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/vt_history.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::test::FakeControlPlane;

constexpr std::size_t kFileBytes = std::size_t{64} << 20;
constexpr int kRounds = 5;

fs::path workspace;  // the client's workspace root (inherited across fork)

[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  // One version of the file in its history, taken as the session would.
  auto dir = vt::platform::ConfinedDir::open(workspace);
  if (!dir) std::_Exit(3);
  vt::workspace::Judged file{(workspace / "big.bin").string(), vt::host::GrantBasis::Root,
                             vt::workspace::JudgedTarget{std::move(*dir), "big.bin"}};
  if (!vt::workspace::snapshot_before_write(file)) std::_Exit(3);
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

double ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: restore_ping_bench\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  vt::test::TempHome home;
  workspace = fs::weakly_canonical(home.path()) / "ws";
  fs::create_directories(workspace);
  vt::bench::write_noise(workspace / "big.bin", kFileBytes, 11);
  vt::bench::Children children;
  Child client = children.fork(run_client);

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "restore_ping_bench")) return 1;
  std::vector<double> ping_ms, restore_ms;
  bool answered = true;
  bool ping_first = true;
  for (int i = 0; i < kRounds; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    fake.request(0, fmt::format("restore-{}", i), "file.restore", vt::json::Json{{"path", "big.bin"}});
    fake.request(0, fmt::format("ping-{}", i), "ping");
    auto ping = fake.wait_reply(0, fmt::format("ping-{}", i), 60s);
    ping_ms.push_back(ms_since(sent));
    const bool restore_done = fake.has_reply(0, fmt::format("restore-{}", i));
    auto restored = fake.wait_reply(0, fmt::format("restore-{}", i), 60s);
    restore_ms.push_back(ms_since(sent));
    answered = answered && ping && restored && restored->contains("result");
    ping_first = ping_first && !restore_done;
  }
  vt::bench::Children::end(client);
  std::printf("a ping right behind file.restore of a 64 MiB file, client session, %d rounds (medians)\n", kRounds);
  std::printf("%-34s %8.1f\n", "ping answered after (ms)", vt::bench::median(ping_ms));
  std::printf("%-34s %8.1f\n", "restore answered after (ms)", vt::bench::median(restore_ms));
  std::printf("goals: both answered: %s; the ping answered before the restore: %s\n", answered ? "met" : "MISSED",
              ping_first ? "met" : "MISSED");
  return answered && ping_first ? 0 : 1;
}
