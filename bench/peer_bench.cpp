// What a control plane can make the client hold, by the shapes that found
// the gaps between its bounds, and the cost of a 1 MiB read or write after a
// token refresh beside the same without one.
//
// Each shape goes to a fresh child running the client's session with the
// application's method table (pings every second, so a dropped link is
// noticed soon); its peak (VmHWM) growth over the connected child is that
// shape's alone, and its idle size (VmRSS) a moment after the last reply.
// Shapes: waiting exec.run across links (dense params, 5 links; a 60 MiB
// stdin, 3 links), refused dense frames at once (12, 24, 48), a 64 MiB dense
// frame of each kind and 8 back to back, and long-key frames one at a time.
//
// Usage: peer_bench [--quick]   (--quick: fewer long-key frames, 48 refused)
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_children.hpp"
#include "runtime/base64.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/peer_shapes.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::bench::status_kib;
using vt::test::FakeControlPlane;

constexpr std::size_t kMiB = std::size_t{1} << 20;

fs::path workspace;            // inherited across fork
bool refreshed_first = false;  // the child runs a token refresh's give-back first

[[noreturn]] void run_client(int from_parent) {
  vt::json::fix_allocator_thresholds();  // as the client's main does
  std::uint16_t port = vt::bench::read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  // What reading a refresh answer runs, around nothing.
  if (refreshed_first) vt::json::GiveBackOnExit give_back;
  vt::link::WsClientDeps deps;
  deps.config = std::make_shared<vt::bench::FixedConfig>(
      vt::link::SessionSettings{fmt::format("ws://127.0.0.1:{}/ws", port), "bench", ""});
  deps.connected = std::make_shared<vt::AsyncCell<bool>>(false);
  deps.runtime = &vt::Runtime::global();
  deps.dispatch = vt::app::client_dispatcher({});
  deps.timings.ping_period = std::chrono::seconds(1);
  auto client = vt::link::WsClient::create(std::move(deps));
  vt::Runtime::global().spawn(vt::link::run_ws_client(client));
  vt::bench::wait_for_eof(from_parent);
  std::_Exit(0);
}

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string s(open);
  s.reserve(bytes + item.size() + close.size());
  s += item;
  while (s.size() < bytes) {
    s += ',';
    s += item;
  }
  return s += close;
}

std::string wide_object(std::size_t bytes) {
  std::string s = "{";
  s.reserve(bytes + 32);
  for (std::size_t i = 0; s.size() < bytes; ++i) s += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
  return s += "}";
}

std::string request(int id, std::string_view method, std::string_view params, std::string_view extra = {}) {
  return fmt::format(R"({{"id":{},"method":"{}","params":{}{}}})", id, method, params, extra);
}

struct Figures {
  long peak = -1;  // KiB over the connected child
  long idle = -1;  // KiB over the connected child's resident size
};

// Runs `drive` against a fresh child; its peak and idle growth.
Figures measure(const std::function<bool(FakeControlPlane&)>& drive) {
  vt::bench::Children children;
  Child client = children.fork(run_client);
  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "peer_bench")) return {};
  const long peak0 = status_kib(client.pid, "VmHWM:");
  const long rss0 = status_kib(client.pid, "VmRSS:");
  const bool ok = drive(fake);
  std::this_thread::sleep_for(2s);  // the last runs' ends and the give-back
  Figures f{status_kib(client.pid, "VmHWM:") - peak0, status_kib(client.pid, "VmRSS:") - rss0};
  vt::bench::Children::end(client);
  fs::remove(workspace / "release");
  return ok ? f : Figures{};
}

bool replies(FakeControlPlane& fake, std::size_t conn, int from, int to) {
  for (int id = from; id <= to; ++id) {
    if (!fake.wait_reply(conn, id, 300s)) return false;
  }
  return true;
}

// `per_link` waiting runs on each of `links` links, each dropped while its
// runs wait; the last link's runs are answered once released.
bool across_links(FakeControlPlane& fake, std::size_t links, int per_link, const std::string& params_tail) {
  const std::string run =
      R"({"program":"sh","args":["-c","while [ ! -e release ]; do sleep 0.01; done; cat >/dev/null"],)";
  for (std::size_t link = 0; link < links; ++link) {
    if (!fake.wait_frames(link, 1, 60s)) return false;
    for (int k = 1; k <= per_link; ++k) {
      fake.send_text(link, request(static_cast<int>(link) * 10 + k, "exec.run", run + params_tail + "}"));
    }
    std::this_thread::sleep_for(3s);  // read, or paused at the budget
    if (link + 1 < links) {
      fake.drop(link);
      if (!fake.wait_connections(link + 2, 60s)) return false;
    }
  }
  vt::test::write_text(workspace / "release", "");
  const int last = static_cast<int>(links - 1) * 10;
  return replies(fake, links - 1, last + 1, last + per_link);
}

void row(const std::string& name, const Figures& f) {
  std::printf("%-52s %12ld %12ld\n", name.c_str(), f.peak, f.idle);
}

double drive_ms(bool refreshed, const std::string& method, const std::string& params) {
  refreshed_first = refreshed;
  vt::bench::Children children;
  Child client = children.fork(run_client);
  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  if (!vt::bench::connect_client(client, fake, "peer_bench")) return -1;
  const auto stats = fake.drive(0, 200, 1, 300s, method, params);
  vt::bench::Children::end(client);
  refreshed_first = false;
  return stats.complete && stats.errors == 0 ? std::chrono::duration<double, std::milli>(stats.elapsed).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = vt::bench::quick_run(argc, argv, "peer_bench");
  ::signal(SIGPIPE, SIG_IGN);
  const std::string load_before = vt::bench::load_average();
  vt::test::TempHome home;
  workspace = home.path() / "ws";
  fs::create_directories(workspace);

  std::printf("what a control plane makes the client hold (client session; KiB over the connected child)\n");
  std::printf("%-52s %12s %12s\n", "shape", "peak growth", "idle after");
  std::vector<Figures> all;
  auto shape = [&](const std::string& name, const std::function<bool(FakeControlPlane&)>& drive) {
    all.push_back(measure(drive));
    row(name, all.back());
  };

  const std::string dense_extra = R"("extra":)" + repeated("[", "{}", "]", 3 * (vt::json::kMaxValues - 16));
  shape("3 waiting exec.run per link, dense params, 5 links",
        [&](FakeControlPlane& f) { return across_links(f, 5, 3, dense_extra); });
  const std::string stdin_member = R"("stdin":")" + std::string(60 * kMiB, 's') + "\"";
  shape("3 waiting exec.run per link, 60 MiB stdin, 3 links",
        [&](FakeControlPlane& f) { return across_links(f, 3, 3, stdin_member); });

  const std::string refused = R"(,"x":)" + repeated("[", "{}", "]", 8 * kMiB);
  for (int n : {12, 24, 48}) {
    if (quick && n != 48) continue;
    shape(fmt::format("{} refused dense frames (8 MiB) at once", n), [&](FakeControlPlane& f) {
      for (int id = 1; id <= n; ++id) f.send_text(0, request(id, "exec.run", R"({"program":"true"})", refused));
      return replies(f, 0, 1, n);
    });
  }

  const std::size_t frame = 64 * kMiB - 256;
  const struct {
    const char* name;
    std::string params;
  } dense[] = {
      {"[0,...]", repeated("[", "0", "]", frame)},
      {"[{},...]", repeated("[", "{}", "]", frame)},
      {"[\"\",...]", repeated("[", "\"\"", "]", frame)},
      {"a wide object", wide_object(frame)},
  };
  for (const auto& d : dense) {
    shape(fmt::format("a 64 MiB dense frame, {}", d.name), [&](FakeControlPlane& f) {
      f.send_text(0, request(1, "ping", d.params));
      return replies(f, 0, 1, 1);
    });
  }
  shape("8 dense 64 MiB frames back to back", [&](FakeControlPlane& f) {
    for (int id = 1; id <= 8; ++id) f.send_text(0, request(id, "ping", dense[0].params));
    return replies(f, 0, 1, 8);
  });

  const int frames = quick ? 4 : 16;
  const std::string keys = vt::test::long_keys(vt::json::kMaxValues - 5, 240);
  shape(fmt::format("{} long-key frames (61 MiB) one at a time", frames), [&](FakeControlPlane& f) {
    for (int id = 1; id <= frames; ++id) {
      f.send_text(0, request(id, "ping", keys));
      if (!replies(f, 0, id, id)) return false;
    }
    return true;
  });

  long worst = 0, worst_idle = 0;
  bool all_ran = true;
  for (const Figures& f : all) {
    all_ran = all_ran && f.peak >= 0;
    worst = std::max(worst, f.peak);
    worst_idle = std::max(worst_idle, f.idle);
  }

  // 200 one-at-a-time 1 MiB reads and writes, with and without a refresh's
  // give-back run first.
  vt::bench::write_noise(workspace / "read.bin", kMiB, 5);
  const std::string content = vt::base64::encode(std::string(kMiB, 'w'));
  const std::string write_params = R"({"path":"write.bin","content":")" + content + "\"}";
  const double read_plain = drive_ms(false, "file.read", R"({"path":"read.bin"})");
  const double read_after = drive_ms(true, "file.read", R"({"path":"read.bin"})");
  const double write_plain = drive_ms(false, "file.write", write_params);
  const double write_after = drive_ms(true, "file.write", write_params);
  std::printf("%-52s %12s %12s\n", "200 one-at-a-time 1 MiB (ms)", "plain", "after refresh");
  std::printf("%-52s %12.0f %12.0f\n", "file.read", read_plain, read_after);
  std::printf("%-52s %12.0f %12.0f\n", "file.write", write_plain, write_after);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  const bool timed = read_plain > 0 && read_after > 0 && write_plain > 0 && write_after > 0;
  std::printf(
      "goals: every shape answered: %s; worst peak growth <= 256 MiB: %s; worst idle growth <= 64 MiB: %s; "
      "after a refresh no slower (10%%): %s\n",
      all_ran ? "met" : "MISSED", worst <= 256 << 10 ? "met" : "MISSED", worst_idle <= 64 << 10 ? "met" : "MISSED",
      timed && read_after <= read_plain * 1.1 && write_after <= write_plain * 1.1 ? "met" : "MISSED");
  return all_ran && timed ? 0 : 1;
}
