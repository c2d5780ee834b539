// What a request frame costs the client once read, by its shape.
//
// A child process runs the client's session with the application's method
// table against a fake control plane on loopback; each frame goes to a
// fresh child, so each peak (VmHWM) is that frame's alone. Shapes: a ping
// whose params hold one large string, one whose params hold as many empty
// maps as a document may hold values (read whole), and one with 8 MiB of
// them (past the values' bound: refused with an error reply).
//
// Reported: each frame's size, the child's peak growth over its connected
// peak, and that growth per byte of the frame.
//
// Usage: frame_bench
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_children.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace {

using namespace std::chrono_literals;
using vt::bench::Child;
using vt::bench::status_kib;
using vt::test::FakeControlPlane;

[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

std::string empty_maps(std::size_t n) {
  std::string s = "[";
  s.reserve(3 * n + 2);
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

// The peak growth in KiB of a fresh client that is sent `frame`, or -1.
long growth_for(const std::string& frame) {
  vt::bench::Children children;
  Child client = children.fork(run_client);
  FakeControlPlane fake;
  if (!vt::bench::connect_client(client, fake, "frame_bench")) return -1;
  const long connected = status_kib(client.pid, "VmHWM:");
  fake.send_text(0, frame);
  const bool answered = fake.wait_reply(0, 1, 120s).has_value();
  const long after = status_kib(client.pid, "VmHWM:");
  vt::bench::Children::end(client);
  return answered ? after - connected : -1;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: frame_bench\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string load_before = vt::bench::load_average();
  struct Shape {
    const char* name;
    std::string params;
  } shapes[] = {
      {"one large string (8 MiB)", "{\"s\":\"" + std::string(std::size_t{8} << 20, 'x') + "\"}"},
      {"dense, at the values' bound", empty_maps(vt::json::kMaxValues - 2)},
      {"dense, 8 MiB (refused)", empty_maps((std::size_t{8} << 20) / 3)},
  };
  std::printf("a request frame's cost once read, by its shape (client session)\n");
  std::printf("%-30s %12s %16s %14s\n", "frame", "bytes", "peak growth KiB", "bytes per byte");
  bool all = true;
  for (const Shape& s : shapes) {
    const std::string frame = R"({"id":1,"method":"ping","params":)" + s.params + "}";
    const long kib = growth_for(frame);
    all = all && kib >= 0;
    std::printf("%-30s %12zu %16ld %14.1f\n", s.name, frame.size(), kib,
                kib < 0 ? 0.0 : static_cast<double>(kib) * 1024.0 / static_cast<double>(frame.size()));
  }
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  return all ? 0 : 1;
}
