// The control-plane request path beside its floor, in one run.
//
// Two child processes of this benchmark connect to one fake control plane on
// loopback: the client's own WebSocket session code (the real dispatcher
// answering `ping`), and a bare WebSocket echo peer (Beast, one thread) as
// the floor. The fake's driver sends `ping` requests from its own thread and
// times each round trip, so driver costs are the same for both. Reported:
// round trip p50/p99 with one request in flight, the rate with 1 and with
// 64 in flight, each as a ratio to the floor, the resident memory of both
// processes when idle, and the machine's load average before and after (the
// ratios mean little on a loaded machine).
//
// Where the machine has two CPUs for it, the driver runs on one and each
// peer on the other, so that both peers are measured under one placement:
// left to the scheduler, a ping-pong pair lands on one CPU in some runs and
// on two in others, which moves the floor by half.
//
// Usage: ws_bench [--quick] [--workers N] [--no-pin]
//   --quick      a tenth of the requests, one round
//   --no-pin     leave the placement to the scheduler
//   --workers N  give the client a runtime of N workers instead of the
//                process-wide one (2 workers); the session and its request
//                tasks run on its own thread either way, the runtime only
//                starts it and lends its blocking pool
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_children.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "src/app/methods.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::bench::read_port;
using vt::test::DriveStats;
using vt::test::FakeControlPlane;

unsigned client_workers = 0;  // 0: the process-wide runtime
int peer_cpu = -1;            // -1: not pinned

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The first two CPUs this process may run on, if it may run on two.
std::optional<std::pair<int, int>> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

// Before the child starts a thread: they all inherit it.
void pin_peer() {
  if (peer_cpu >= 0) (void)pin_to(peer_cpu);
}

// The client's session, as setup starts it, against the fake.
[[noreturn]] void run_client(int from_parent) {
  pin_peer();
  std::uint16_t port = read_port(from_parent);
  std::unique_ptr<vt::Runtime> own;
  if (client_workers > 0) own = std::make_unique<vt::Runtime>(client_workers, 8);
  vt::bench::run_client_session(from_parent, port, own ? *own : vt::Runtime::global());
}

asio::awaitable<void> echo(websocket::stream<beast::tcp_stream>& ws) {
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(ws.got_text());
    co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buf.consume(buf.size());
  }
}

// The floor: a bare WebSocket peer that sends every message straight back.
[[noreturn]] void run_echo(int from_parent) {
  pin_peer();
  std::uint16_t port = read_port(from_parent);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  vt::bench::connect_peer(ws, port, "/echo");
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  asio::co_spawn(ioc, echo(ws), asio::detached);
  vt::bench::serve_until_eof(ioc, from_parent);
}

long rss_kib(pid_t pid) { return vt::bench::status_kib(pid, "VmRSS:"); }

double us(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<std::chrono::nanoseconds> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return us(v[i]);
}

double rate(const DriveStats& s) {
  double secs = std::chrono::duration<double>(s.elapsed).count();
  return secs > 0 ? static_cast<double>(s.round_trips.size()) / secs : 0;
}

struct Figures {
  std::vector<double> p50, p99, rate1, rate64;
};

bool measure(FakeControlPlane& fake, std::size_t conn, std::size_t n1, std::size_t n64, Figures& out) {
  DriveStats one = fake.drive(conn, n1, 1, 60s);
  DriveStats many = fake.drive(conn, n64, 64, 60s);
  if (!one.complete || !many.complete) return false;
  out.p50.push_back(percentile(one.round_trips, 0.50));
  out.p99.push_back(percentile(one.round_trips, 0.99));
  out.rate1.push_back(rate(one));
  out.rate64.push_back(rate(many));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool pin = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--no-pin") {
      pin = false;
    } else if (a == "--workers" && i + 1 < argc) {
      client_workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: ws_bench [--quick] [--workers N] [--no-pin]\n");
      return 2;
    }
  }
  std::size_t n1 = quick ? 2000 : 20000;
  std::size_t n64 = quick ? 20000 : 200000;
  int rounds = quick ? 1 : 3;
  ::signal(SIGPIPE, SIG_IGN);

  std::string load_before = vt::bench::load_average();
  int driver_cpu = -1;
  if (auto cpus = pin ? two_cpus() : std::nullopt) {
    driver_cpu = cpus->first;
    peer_cpu = cpus->second;
  }
  // Children first: nothing may run on another thread across a fork.
  vt::bench::Children children;
  Child client = children.fork(run_client);
  Child floor = children.fork(run_echo);
  // The driver's threads inherit this.
  if (driver_cpu >= 0 && !pin_to(driver_cpu)) driver_cpu = -1;

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  std::uint16_t port = fake.port();
  for (Child* c : {&client, &floor}) {
    if (!vt::bench::send_port(*c, port)) return 2;
  }
  if (!fake.wait_connections(2, 10s)) {
    std::fprintf(stderr, "ws_bench: peers did not connect\n");
    return 1;
  }
  std::size_t client_conn = fake.connection(0).target.starts_with("/ws") ? 0 : 1;
  std::size_t floor_conn = 1 - client_conn;
  if (!fake.wait_frames(client_conn, 1, 10s)) return 1;  // the register frame

  std::this_thread::sleep_for(500ms);  // let both settle before reading memory
  long client_idle = rss_kib(client.pid);
  long floor_idle = rss_kib(floor.pid);

  Figures warm, c, f;
  measure(fake, floor_conn, n1 / 10, n64 / 10, warm);
  measure(fake, client_conn, n1 / 10, n64 / 10, warm);
  for (int r = 0; r < rounds; ++r) {
    if (!measure(fake, floor_conn, n1, n64, f) || !measure(fake, client_conn, n1, n64, c)) {
      std::fprintf(stderr, "ws_bench: a drive did not finish\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  long client_after = rss_kib(client.pid);
  long floor_after = rss_kib(floor.pid);
  vt::bench::Children::end(client);
  vt::bench::Children::end(floor);

  double p50 = vt::bench::median(c.p50) / vt::bench::median(f.p50);
  double r64 = vt::bench::median(c.rate64) / vt::bench::median(f.rate64);
  std::printf("ping over loopback: client session (%s) vs bare WebSocket echo (median of %d rounds)\n",
              client_workers > 0 ? fmt::format("{} workers", client_workers).c_str() : "process-wide runtime", rounds);
  std::printf("%-26s %12s %12s %8s\n", "", "client", "floor", "ratio");
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "round trip p50 (us)", vt::bench::median(c.p50), vt::bench::median(f.p50),
              p50);
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "round trip p99 (us)", vt::bench::median(c.p99), vt::bench::median(f.p99),
              vt::bench::median(c.p99) / vt::bench::median(f.p99));
  std::printf("%-26s %12.0f %12.0f %8.2f\n", "rate, 1 in flight (/s)", vt::bench::median(c.rate1),
              vt::bench::median(f.rate1), vt::bench::median(c.rate1) / vt::bench::median(f.rate1));
  std::printf("%-26s %12.0f %12.0f %8.2f\n", "rate, 64 in flight (/s)", vt::bench::median(c.rate64),
              vt::bench::median(f.rate64), r64);
  std::printf("%-26s %12ld %12ld %8.2f\n", "RSS idle (KiB)", client_idle, floor_idle,
              static_cast<double>(client_idle) / static_cast<double>(floor_idle));
  std::printf("%-26s %12ld %12ld %8.2f\n", "RSS after load (KiB)", client_after, floor_after,
              static_cast<double>(client_after) / static_cast<double>(floor_after));
  double p99 = vt::bench::median(c.p99) / vt::bench::median(f.p99);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  if (driver_cpu >= 0) {
    std::printf("placement: driver on CPU %d, each peer on CPU %d\n", driver_cpu, peer_cpu);
  } else {
    std::printf("placement: left to the scheduler\n");
  }
  std::printf("goals: p50 <= 1.2x floor: %s; p99 <= 2x floor: %s; rate with 64 in flight >= 0.9x floor: %s\n",
              p50 <= 1.2 ? "met" : "MISSED", p99 <= 2.0 ? "met" : "MISSED", r64 >= 0.9 ? "met" : "MISSED");
  return 0;
}
