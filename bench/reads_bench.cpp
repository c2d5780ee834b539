// Eight large file.read at once on one control-plane session.
//
// A child process runs the client's session with the application's method
// table against a fake control plane on loopback; once connected, the fake
// sends eight `file.read` requests for one 200 MiB file (64 MiB with
// --quick) at once and parses each reply.
//
// Reported: the client's peak (VmHWM) when connected and after the eight
// replies, beside one reply, the session's room for replies being built
// and what the eight replies together would take.
//
// Usage: reads_bench [--quick]
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "bench/bench_children.hpp"
#include "runtime/base64.hpp"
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

constexpr std::size_t kReads = 8;

fs::path workspace;  // the client's workspace root (inherited across fork)

[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vt::bench::quick_run(argc, argv, "reads_bench");
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t file_bytes = (quick ? std::size_t{64} : std::size_t{200}) << 20;
  const std::string load_before = vt::bench::load_average();
  vt::test::TempHome home;
  workspace = home.path() / "ws";
  fs::create_directories(workspace);
  vt::bench::Children children;
  Child client = children.fork(run_client);
  vt::bench::write_noise(workspace / "read.bin", file_bytes, 11);

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "reads_bench")) return 1;
  const long connected = status_kib(client.pid, "VmHWM:");
  const vt::test::DriveStats stats = fake.drive(0, kReads, kReads, 300s, "file.read", R"({"path":"read.bin"})");
  const long after = status_kib(client.pid, "VmHWM:");
  vt::bench::Children::end(client);

  const bool answered = stats.complete && stats.round_trips.size() == kReads && stats.errors == 0;
  const long reply_kib = static_cast<long>(vt::base64::encoded_size(file_bytes) / 1024);
  const long room_kib = static_cast<long>(vt::link::kMaxReservedReplyBytes / 1024);
  // Replies that fit in the room together are built at once; one larger
  // than it alone.
  const long at_once_kib = std::max(reply_kib, (room_kib / reply_kib) * reply_kib);
  const long slack_kib = 32 << 10;
  std::printf("%zu file.read of %zu MiB at once, client session\n", kReads, file_bytes >> 20);
  std::printf("%-46s %10ld\n", "client peak when connected (KiB)", connected);
  std::printf("%-46s %10ld  (+%ld)\n", "client peak after the reads (KiB)", after, after - connected);
  std::printf("%-46s %10ld\n", "one reply (KiB)", reply_kib);
  std::printf("%-46s %10ld\n", "room for replies being built (KiB)", room_kib);
  std::printf("%-46s %10ld\n", "all replies together (KiB)", static_cast<long>(kReads) * reply_kib);
  std::printf("%-46s %10.0f\n", "all eight answered (ms)",
              std::chrono::duration<double, std::milli>(stats.elapsed).count());
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  std::printf("goals: every read answered: %s; peak growth <= the replies built at once + 32 MiB: %s\n",
              answered ? "met" : "MISSED", after - connected <= at_once_kib + slack_kib ? "met" : "MISSED");
  return answered ? 0 : 1;
}
