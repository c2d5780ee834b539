// The file methods' data path beside its floor, in one run.
//
// Two child processes of this benchmark connect to one fake control plane on
// loopback: the client's own WebSocket session code with the real method
// table, and a bare WebSocket peer (Beast, one thread) as the floor. The
// fake's driver sends both the same frames and times each from the moment
// it hands the frame over to the moment the reply has arrived, so transfer
// and driver costs are the same on both sides.
//
//   file.write  a 64 MiB envelope (the message cap) carrying 48 MiB of
//               base64 content; the floor copies the frame's bytes into a
//               fresh buffer and writes the file's bytes (decoded before
//               the run) with write(2), then answers.
//   file.read   an 8 MiB file; the floor preads it into a fresh buffer,
//               encodes it with a table base64 encoder straight into the
//               reply text and writes that one frame.
//   dir.list    recursive, of a tree of 20,200 entries (200 folders of 100
//               files); its floor is find(1) walking the same tree, from
//               its start to its exit, output to /dev/null.
//
// Reported: medians of the rounds, each as a ratio to the floor, and the
// client's peak resident memory (VmHWM, reset between the two parts)
// during each, beside the message size; the load average before and after.
//
// Usage: file_bench [--quick]   (--quick: one round)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_children.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "src/app/methods.hpp"
#include "src/client/page_roots.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vt::bench::Child;
using vt::bench::read_port;
using vt::bench::status_kib;
using vt::test::FakeControlPlane;

constexpr std::size_t kMessageBytes = vt::link::kMaxIncomingMessageBytes;
constexpr std::size_t kReadBytes = std::size_t{8} << 20;
constexpr vt::test::Ms kLimit{120000};
// The listed tree: 200 folders of 100 files each.
constexpr int kTreeFolders = 200;
constexpr int kTreeFiles = 100;

// What both children see of the parent's set-up (inherited across fork).
fs::path workspace;       // the client's workspace root
fs::path floor_folder;    // where the floor writes
std::string write_bytes;  // the file a write carries

// The client's session with the application's method table, against the fake.
[[noreturn]] void run_client(int from_parent) {
  std::uint16_t port = read_port(from_parent);
  vt::client::set_page_root("default", workspace.string());
  vt::bench::run_client_session(from_parent, port, vt::Runtime::global());
}

// The request's id: the fake writes "id" first, as a string.
std::string id_in(std::string_view frame) {
  constexpr std::string_view kKey = "{\"id\":\"";
  if (!frame.starts_with(kKey)) return {};
  auto end = frame.find('"', kKey.size());
  return std::string(frame.substr(kKey.size(), end - kKey.size()));
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The floor of file.write: the frame's bytes copied once, the file written.
std::string floor_write(std::string_view frame) {
  auto copy = std::make_unique_for_overwrite<char[]>(frame.size());
  std::memcpy(copy.get(), frame.data(), frame.size());
  int fd = ::open((floor_folder / "write.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, write_bytes.data(), write_bytes.size());
  if (fd >= 0) ::close(fd);
  return fmt::format(R"({{"id":"{}","result":{{"size":{}}}}})", id_in(std::string_view(copy.get(), frame.size())),
                     ok ? write_bytes.size() : 0);
}

// The floor of file.read: pread, a table encoder into the frame text.
std::string floor_read(std::string_view frame) {
  int fd = ::open((workspace / "read.bin").c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string out = fmt::format(R"({{"id":"{}","result":{{"content":")", id_in(frame));
  const std::string tail = fmt::format(R"(","mtime":{},"size":{}}}}})", st.st_mtim.tv_sec, got);
  out.reserve(out.size() + vt::base64::encoded_size(got) + tail.size());
  vt::base64::encode_into(std::string_view(bytes.data(), got), out);
  out += tail;
  return out;
}

asio::awaitable<void> serve_floor(websocket::stream<beast::tcp_stream>& ws) {
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto data = buf.cdata();
    std::string_view frame(static_cast<const char*>(data.data()), data.size());
    std::string reply =
        frame.find("\"method\":\"file.write\"") != std::string_view::npos ? floor_write(frame) : floor_read(frame);
    buf.consume(buf.size());
    buf = beast::flat_buffer();  // as the client gives back a large read buffer
    ws.text(true);
    co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

[[noreturn]] void run_floor(int from_parent) {
  std::uint16_t port = read_port(from_parent);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.read_message_max(kMessageBytes);
  vt::bench::connect_peer(ws, port, "/floor");
  asio::co_spawn(ioc, serve_floor(ws), asio::detached);
  vt::bench::serve_until_eof(ioc, from_parent);
}

// The bytes of the written file: 48 MiB, so that the envelope is just
// under the message cap.
std::string make_write_bytes() {
  std::mt19937_64 rng(42);
  std::string bytes((kMessageBytes - 256) / 4 * 3, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Starts a new peak: VmHWM falls back to the present resident size.
bool reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  return static_cast<bool>(out.flush());
}

// One timed request: from handing the frame over to the reply's arrival.
std::optional<double> timed(FakeControlPlane& fake, std::size_t conn, const std::string& id, std::string frame) {
  const auto t0 = vt::test::Clock::now();
  fake.send_text(conn, std::move(frame));
  auto reply = fake.wait_reply_text(conn, id, kLimit);
  if (!reply || reply->find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "file_bench: %s failed: %s\n", id.c_str(), reply ? reply->substr(0, 200).c_str() : "no reply");
    return std::nullopt;
  }
  // The reply frame's own arrival time, not when this thread woke up.
  for (const auto& f : fake.frames(conn)) {
    if (f.data.compare(0, 8 + id.size(), "{\"id\":\"" + id + "\"") == 0) {
      return std::chrono::duration<double, std::milli>(f.at - t0).count();
    }
  }
  return std::chrono::duration<double, std::milli>(vt::test::Clock::now() - t0).count();
}

std::string write_frame(const std::string& id, const std::string& content) {
  std::string f = R"({"id":")" + id + R"(","method":"file.write","params":{"content":")";
  f.reserve(kMessageBytes);
  f += content;
  f += R"(","path":"write.bin"}})";
  return f;
}

std::string read_frame(const std::string& id) {
  return R"({"id":")" + id + R"(","method":"file.read","params":{"path":"read.bin"}})";
}

std::string list_frame(const std::string& id) {
  return R"({"id":")" + id + R"(","method":"dir.list","params":{"path":"tree","recursive":true}})";
}

void make_tree(const fs::path& top) {
  for (int d = 0; d < kTreeFolders; ++d) {
    const fs::path dir = top / fmt::format("folder-{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kTreeFiles; ++f) std::ofstream(dir / fmt::format("file-{:03}.txt", f));
  }
}

// find(1) over `top`, from its start to its exit: the listing's floor.
std::optional<double> timed_find(const fs::path& top) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string dir = top.string();
  std::vector<char*> argv{const_cast<char*>("find"), const_cast<char*>(dir.c_str()), nullptr};
  const auto t0 = vt::test::Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(vt::test::Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: file_bench [--quick]\n");
      return 2;
    }
  }
  const int rounds = quick ? 1 : 3;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string load_before = vt::bench::load_average();

  // A throwaway profile for both children. The client is forked before any
  // large buffer exists (inherited pages would count in its resident size);
  // the floor inherits the file's bytes it writes.
  vt::test::TempHome home;
  vt::bench::Children children;
  workspace = home.path() / "ws";
  floor_folder = home.path() / "floor";
  fs::create_directories(workspace);
  fs::create_directories(floor_folder);
  Child client = children.fork(run_client);
  write_bytes = make_write_bytes();
  Child floor = children.fork(run_floor);
  const std::string content = vt::base64::encode(write_bytes);
  {
    std::mt19937_64 rng(7);
    std::string r(kReadBytes, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    vt::test::write_text(workspace / "read.bin", r);
  }

  FakeControlPlane fake(FakeControlPlane::Options{std::nullopt, std::chrono::seconds(900)});
  std::uint16_t port = fake.port();
  if (!vt::bench::send_port(client, port) || !vt::bench::send_port(floor, port)) return 2;
  if (!fake.wait_connections(2, 10s)) {
    std::fprintf(stderr, "file_bench: peers did not connect\n");
    return 1;
  }
  const std::size_t client_conn = fake.connection(0).target.starts_with("/ws") ? 0 : 1;
  const std::size_t floor_conn = 1 - client_conn;
  if (!fake.wait_frames(client_conn, 1, 10s)) return 1;  // the register frame
  std::this_thread::sleep_for(500ms);
  const long client_idle = status_kib(client.pid, "VmRSS:");
  const bool peak_reset = reset_peak(client.pid) && reset_peak(floor.pid);

  std::vector<double> cw, fw, cr, fr;
  int n = 0;
  auto one = [&](std::size_t conn, bool write, std::vector<double>* out) {
    const std::string id = fmt::format("{}{}", write ? 'w' : 'r', n++);
    auto ms = timed(fake, conn, id, write ? write_frame(id, content) : read_frame(id));
    if (!ms) std::exit(1);
    if (out != nullptr) out->push_back(*ms);
  };
  // One warm-up each, then the rounds taking turns.
  auto part = [&](bool write, std::vector<double>& c, std::vector<double>& f) {
    one(floor_conn, write, nullptr);
    one(client_conn, write, nullptr);
    for (int r = 0; r < rounds; ++r) {
      one(floor_conn, write, &f);
      one(client_conn, write, &c);
    }
  };
  part(true, cw, fw);
  const long client_write_peak = status_kib(client.pid, "VmHWM:");
  const long floor_write_peak = status_kib(floor.pid, "VmHWM:");
  const bool written_whole = vt::test::read_text(workspace / "write.bin") == write_bytes;

  (void)(reset_peak(client.pid) && reset_peak(floor.pid));
  part(false, cr, fr);
  const long client_read_peak = status_kib(client.pid, "VmHWM:");
  const long floor_read_peak = status_kib(floor.pid, "VmHWM:");

  // The listing beside find: one warm-up each, then the rounds taking turns.
  make_tree(workspace / "tree");
  std::vector<double> cl, fl;
  const int list_rounds = quick ? 3 : 11;
  bool find_ran = true;
  for (int r = -1; r < list_rounds; ++r) {
    auto f = timed_find(workspace / "tree");
    const std::string id = fmt::format("l{}", n++);
    auto c = timed(fake, client_conn, id, list_frame(id));
    if (!c) return 1;
    find_ran = find_ran && f.has_value();
    if (r < 0 || !f) continue;
    fl.push_back(*f);
    cl.push_back(*c);
  }
  vt::bench::Children::end(client);
  vt::bench::Children::end(floor);

  const double mib = 1024.0 * 1024.0;
  const double w_ratio = vt::bench::median(cw) / vt::bench::median(fw);
  const double read_mb = static_cast<double>(kReadBytes) / mib;
  const double c_rate = read_mb / (vt::bench::median(cr) / 1000.0), f_rate = read_mb / (vt::bench::median(fr) / 1000.0);
  const double r_ratio = c_rate / f_rate;
  const double mem_ratio = static_cast<double>(client_write_peak) * 1024.0 / static_cast<double>(kMessageBytes);
  std::printf("file methods over loopback: client session vs bare WebSocket peer (median of %d rounds)\n", rounds);
  std::printf("%-40s %10s %10s %8s\n", "", "client", "floor", "ratio");
  std::printf("%-40s %10.1f %10.1f %8.2f\n", "64 MiB file.write, arrival to file (ms)", vt::bench::median(cw),
              vt::bench::median(fw), w_ratio);
  std::printf("%-40s %10.1f %10.1f %8.2f\n", "8 MiB file.read, request to reply (ms)", vt::bench::median(cr),
              vt::bench::median(fr), vt::bench::median(cr) / vt::bench::median(fr));
  std::printf("%-40s %10.1f %10.1f %8.2f\n", "8 MiB file.read rate (MiB/s)", c_rate, f_rate, r_ratio);
  double l_ratio = 0;
  if (find_ran && !cl.empty()) {
    l_ratio = vt::bench::median(cl) / vt::bench::median(fl);
    std::printf("%-40s %10.1f %10.1f %8.2f  (floor: find)\n", "20,200-entry recursive dir.list (ms)",
                vt::bench::median(cl), vt::bench::median(fl), l_ratio);
  } else {
    std::printf("20,200-entry recursive dir.list: find(1) did not run\n");
  }
  std::printf("%-40s %10ld\n", "client RSS idle (KiB)", client_idle);
  std::printf("%-40s %10ld %10ld %8.2f  (x message size: %.2f)\n", "RSS peak during writes (KiB)", client_write_peak,
              floor_write_peak, static_cast<double>(client_write_peak) / static_cast<double>(floor_write_peak),
              mem_ratio);
  std::printf("%-40s %10ld %10ld %8.2f\n", "RSS peak during reads (KiB)", client_read_peak, floor_read_peak,
              static_cast<double>(client_read_peak) / static_cast<double>(floor_read_peak));
  if (!peak_reset) std::printf("(peaks could not be reset: they cover the whole run)\n");
  if (!written_whole) std::printf("WARNING: the client's written file differs from the content sent\n");
  std::printf("load average: %s before, %s after\n", load_before.c_str(), vt::bench::load_average().c_str());
  std::printf(
      "goals: write <= 3x floor: %s; read rate >= 0.5x floor: %s; write RSS <= 4x message: %s; "
      "recursive listing <= 2x find: %s\n",
      w_ratio <= 3 ? "met" : "MISSED", r_ratio >= 0.5 ? "met" : "MISSED", mem_ratio <= 4 ? "met" : "MISSED",
      l_ratio > 0 && l_ratio <= 2 ? "met" : "MISSED");
  return written_whole ? 0 : 1;
}
