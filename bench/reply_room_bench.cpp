// Listings and reads at their worst against the session's room for replies.
//
// Each shape runs in a client child of its own (the session with the
// application's method table) against a fake control plane on loopback:
//   - 8, then 24, recursive dir.list at once of a folder of 150,000 long
//     names (about 250 bytes each; 30,000 with --quick);
//   - a file.read of a file larger than the room alone (200 MiB; 97 MiB
//     with --quick), with reads of four 1-byte files queued behind it that
//     grow to 200 MiB (64 MiB with --quick) while they wait.
// Reported: the client's peak (VmHWM) when connected and after each shape,
// beside the room and the most one listing or read may hold.
//
// Usage: reply_room_bench [--quick]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/bench_children.hpp"
#include "platform/fd.hpp"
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
using Json = nlohmann::json;

constexpr int kGrowing = 4;

fs::path workspace;  // the client's workspace root (inherited across fork)

[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

// `count` names of one file in a folder with a 240-byte name.
bool make_long_names(const fs::path& top, int count) {
  const fs::path dir = top / std::string(240, 'n');
  fs::create_directories(dir);
  vt::test::write_text(dir / "0", "");
  vt::platform::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  // A file takes at most 65,000 links on ext4: a new one past every 60,000.
  std::string source = "0";
  for (int i = 1; i < count; ++i) {
    const std::string name = fmt::format("{:06}", i);
    if (i % 60000 == 0) {
      vt::test::write_text(dir / name, "");
      source = name;
      continue;
    }
    if (::linkat(fd.get(), source.c_str(), fd.get(), name.c_str(), 0) != 0) return false;
  }
  return true;
}

struct Peaks {
  long connected = 0;
  long after = 0;
  bool answered = false;
};

Peaks listings(Child& client, std::size_t at_once) {
  Peaks p;
  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(900)});
  if (!vt::bench::connect_client(client, fake, "reply_room_bench")) return p;
  p.connected = status_kib(client.pid, "VmHWM:");
  const vt::test::DriveStats stats =
      fake.drive(0, at_once, at_once, 600s, "dir.list", R"({"path":"long","recursive":true})");
  p.after = status_kib(client.pid, "VmHWM:");
  p.answered = stats.complete && stats.round_trips.size() == at_once && stats.errors == 0;
  vt::bench::Children::end(client);
  return p;
}

Peaks grown_reads(Child& client, std::size_t grown_bytes) {
  Peaks p;
  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(900)});
  if (!vt::bench::connect_client(client, fake, "reply_room_bench")) return p;
  p.connected = status_kib(client.pid, "VmHWM:");
  fake.request(0, "big", "file.read", Json{{"path", "big.bin"}});
  for (int i = 0; i < kGrowing; ++i)
    fake.request(0, fmt::format("g{}", i), "file.read", Json{{"path", fmt::format("g{}", i)}});
  // Measured by the time these are answered: they follow on the same pool.
  for (int i = 0; i < kGrowing; ++i)
    fake.request(0, fmt::format("s{}", i), "file.stat", Json{{"path", fmt::format("g{}", i)}});
  bool ok = true;
  for (int i = 0; i < kGrowing; ++i) ok = fake.wait_reply(0, fmt::format("s{}", i), 60s).has_value() && ok;
  for (int i = 0; i < kGrowing; ++i) {
    ok = ::truncate((workspace / fmt::format("g{}", i)).c_str(), static_cast<off_t>(grown_bytes)) == 0 && ok;
  }
  ok = fake.wait_reply_text(0, "big", 600s).has_value() && ok;
  for (int i = 0; i < kGrowing; ++i) ok = fake.wait_reply_text(0, fmt::format("g{}", i), 600s).has_value() && ok;
  p.after = status_kib(client.pid, "VmHWM:");
  p.answered = ok;
  vt::bench::Children::end(client);
  return p;
}

void print(const char* what, const Peaks& p) {
  std::printf("%-52s %10ld  (+%ld)%s\n", what, p.after, p.after - p.connected, p.answered ? "" : "  NOT ANSWERED");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vt::bench::quick_run(argc, argv, "reply_room_bench");
  ::signal(SIGPIPE, SIG_IGN);
  const int names = quick ? 30000 : 150000;
  const std::size_t big_bytes = (quick ? std::size_t{97} : std::size_t{200}) << 20;
  const std::size_t grown_bytes = (quick ? std::size_t{64} : std::size_t{200}) << 20;
  const std::string load_before = vt::bench::load_average();
  vt::test::TempHome home;
  workspace = home.path() / "ws";
  fs::create_directories(workspace);
  if (!make_long_names(workspace / "long", names)) {
    std::fprintf(stderr, "reply_room_bench: could not make the names\n");
    return 1;
  }
  vt::bench::write_noise(workspace / "big.bin", big_bytes, 13);
  // Every child is forked before the fakes start their threads.
  vt::bench::Children children;
  Child eight = children.fork(run_client);
  Child twenty_four = children.fork(run_client);
  Child reads = children.fork(run_client);

  const Peaks p8 = listings(eight, 8);
  const Peaks p24 = listings(twenty_four, 24);
  for (int i = 0; i < kGrowing; ++i) vt::test::write_text(workspace / fmt::format("g{}", i), "x");
  const Peaks pr = grown_reads(reads, grown_bytes);

  const long room_kib = static_cast<long>(vt::link::kMaxReservedReplyBytes >> 10);
  const long big_reply_kib = static_cast<long>(vt::base64::encoded_size(big_bytes) >> 10);
  std::printf("recursive listings of %d names of about 250 bytes; file.read of %zu MiB with %d reads of 1-byte files\n",
              names, big_bytes >> 20, kGrowing);
  std::printf("grown to %zu MiB while they wait behind it; client session\n", grown_bytes >> 20);
  std::printf("%-52s %10ld\n", "client peak when connected (KiB)", p8.connected);
  print("client peak after 8 listings at once (KiB)", p8);
  print("client peak after 24 listings at once (KiB)", p24);
  print("client peak after the grown reads (KiB)", pr);
  std::printf("%-52s %10ld\n", "room for replies being built (KiB)", room_kib);
  std::printf("%-52s %10ld\n", "the large read's reply (KiB)", big_reply_kib);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  // Listings take turns within the room (one past it alone); a grown read
  // holds nothing past its room, so the large reply is the most.
  const long slack_kib = 48 << 10;
  const bool listings_met =
      p8.after - p8.connected <= room_kib + slack_kib && p24.after - p24.connected <= room_kib + slack_kib;
  const bool reads_met = pr.after - pr.connected <= std::max(room_kib, big_reply_kib) + slack_kib;
  const bool answered = p8.answered && p24.answered && pr.answered;
  std::printf(
      "goals: every request answered: %s; listings within the room + 48 MiB: %s; grown reads within the "
      "largest reply + 48 MiB: %s\n",
      answered ? "met" : "MISSED", listings_met ? "met" : "MISSED", reads_met ? "met" : "MISSED");
  return answered ? 0 : 1;
}
