// The control-plane session against a peer that stops reading.
//
// A child process runs the client's session with the application's method
// table against a fake control plane on loopback. Once connected, the fake
// stops reading the connection and sends 300 `file.read` requests for a
// 1 MiB file at once: the client stops reading once it owes its bounds, so
// its peak resident memory (VmHWM) settles. The fake then reads again and
// every request must be answered on the same connection.
//
// Reported: the client's peak before the requests, once it has settled and
// after the drain, beside what the session may owe (64 replies of the
// file's base64 and 8 MiB queued) and what all the replies together would
// take, and how long the backlog took to drain once the peer read again.
//
// Usage: stall_bench
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_children.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::bench::status_kib;
using vt::test::FakeControlPlane;

constexpr std::size_t kFileBytes = std::size_t{1} << 20;
constexpr std::size_t kRequests = 300;
// The peak has settled when it has not grown for this long.
constexpr auto kSettled = 2s;
constexpr auto kSettleLimit = 60s;

fs::path workspace;  // the client's workspace root (inherited across fork)

[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

// Samples the child's peak until it has not grown for kSettled.
long settled_peak(pid_t pid) {
  long peak = status_kib(pid, "VmHWM:");
  auto last_growth = std::chrono::steady_clock::now();
  const auto limit = last_growth + kSettleLimit;
  while (std::chrono::steady_clock::now() - last_growth < kSettled && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
    long now = status_kib(pid, "VmHWM:");
    if (now > peak) {
      peak = now;
      last_growth = std::chrono::steady_clock::now();
    }
  }
  return peak;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: stall_bench\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string load_before = vt::bench::load_average();
  vt::test::TempHome home;
  workspace = home.path() / "ws";
  fs::create_directories(workspace);
  vt::bench::Children children;
  Child client = children.fork(run_client);
  vt::bench::write_noise(workspace / "read.bin", kFileBytes, 7);

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "stall_bench")) return 1;
  const long connected = status_kib(client.pid, "VmHWM:");

  fake.hold_reading(0, true);
  auto drive = std::async(std::launch::async, [&] {
    return fake.drive(0, kRequests, kRequests, 300s, "file.read", R"({"path":"read.bin"})");
  });
  const long stalled = settled_peak(client.pid);
  const auto resumed = std::chrono::steady_clock::now();
  fake.hold_reading(0, false);
  const vt::test::DriveStats stats = drive.get();
  const double drain_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resumed).count();
  const long after = status_kib(client.pid, "VmHWM:");
  vt::bench::Children::end(client);

  const bool answered = stats.complete && stats.round_trips.size() == kRequests && stats.errors == 0;
  // A reply carries the file as base64.
  const long reply_kib = static_cast<long>(kFileBytes * 4 / 3 / 1024);
  const long all_replies = static_cast<long>(kRequests) * reply_kib;
  const long bound =
      static_cast<long>(vt::link::kMaxOwedReplies) * reply_kib + static_cast<long>(vt::link::kMaxQueuedBytes / 1024);
  std::printf("a peer that stops reading: %zu file.read of 1 MiB at once, client session\n", kRequests);
  std::printf("%-46s %10ld\n", "client peak when connected (KiB)", connected);
  std::printf("%-46s %10ld  (+%ld)\n", "client peak while the peer reads nothing (KiB)", stalled, stalled - connected);
  std::printf("%-46s %10ld  (+%ld)\n", "client peak to the end of the drain (KiB)", after, after - connected);
  std::printf("%-46s %10ld\n", "what the session may owe (KiB)", bound);
  std::printf("%-46s %10ld\n", "all replies together (KiB)", all_replies);
  std::printf("%-46s %10.0f\n", "drain once the peer reads (ms)", drain_ms);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  std::printf("goals: every request answered: %s; peak growth <= 2x what the session may owe: %s\n",
              answered ? "met" : "MISSED", after - connected <= 2 * bound ? "met" : "MISSED");
  return answered ? 0 : 1;
}
