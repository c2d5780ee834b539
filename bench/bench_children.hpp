#pragma once
// What the benchmarks that drive child processes share: the children
// themselves (each told the fake's port through a pipe, ended by closing
// it), the fixed session configuration a client child runs with, and the
// memory figures of /proc/<pid>/status, the load average and medians.
//
// Thread rules: fork every child before the parent starts a thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "src/app/methods.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::bench {

struct Child {
  pid_t pid = -1;
  int to_child = -1;
};

inline std::uint16_t read_port(int fd) {
  std::uint16_t port = 0;
  if (::read(fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(2);
  return port;
}

inline bool send_port(const Child& c, std::uint16_t port) {
  return ::write(c.to_child, &port, sizeof port) == static_cast<ssize_t>(sizeof port);
}

// A child's wait for its end.
inline void wait_for_eof(int fd) {
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

class Children {
 public:
  // `body` gets the read end of the child's pipe and never returns.
  Child fork(void (*body)(int)) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(2);
    pid_t pid = ::fork();
    if (pid < 0) std::exit(2);
    if (pid == 0) {
      // A later child must not keep an earlier child's pipe open.
      ::close(fds[1]);
      for (int fd : parent_ends_) ::close(fd);
      body(fds[0]);
    }
    ::close(fds[0]);
    parent_ends_.push_back(fds[1]);
    return Child{pid, fds[1]};
  }

  static void end(Child& c) {
    ::close(c.to_child);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }

 private:
  std::vector<int> parent_ends_;
};

class FixedConfig final : public link::SessionConfig {
 public:
  explicit FixedConfig(link::SessionSettings s) : s_(std::move(s)) {}
  boost::asio::awaitable<link::SessionSettings> read() override { co_return s_; }
  boost::asio::awaitable<bool> store_refreshed(const link::TokenPair&, const link::TokenPair&) override {
    co_return false;
  }

 private:
  link::SessionSettings s_;
};

// A client child: the client's session with the application's method table
// on `rt`, against the fake at `port`, until the parent ends the child.
[[noreturn]] inline void run_client_session(int from_parent, std::uint16_t port, Runtime& rt) {
  link::WsClientDeps deps;
  deps.config =
      std::make_shared<FixedConfig>(link::SessionSettings{fmt::format("ws://127.0.0.1:{}/ws", port), "bench", ""});
  deps.connected = std::make_shared<AsyncCell<bool>>(false);
  deps.runtime = &rt;
  deps.dispatch = app::client_dispatcher({});
  auto client = link::WsClient::create(std::move(deps));
  rt.spawn(link::run_ws_client(client));
  wait_for_eof(from_parent);
  std::_Exit(0);
}

using PeerStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// A floor peer's connection to the fake at `path`.
inline void connect_peer(PeerStream& ws, std::uint16_t port, std::string_view path) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  boost::beast::get_lowest_layer(ws).connect(ep);
  ws.handshake(fmt::format("127.0.0.1:{}", port), std::string(path));
}

// A floor child's end: its loop runs on a thread until the parent ends it.
[[noreturn]] inline void serve_until_eof(boost::asio::io_context& ioc, int from_parent) {
  std::thread t([&] { ioc.run(); });
  wait_for_eof(from_parent);
  std::_Exit(0);
}

// A "VmRSS:"-style field of the process, in KiB; -1 when absent.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// "1.23 0.98 0.77" (1, 5 and 15 minutes).
// True for "--quick", false for no argument; anything else prints the
// usage of `bench` and ends the program.
inline bool quick_run(int argc, char** argv, const char* bench) {
  const bool quick = argc == 2 && std::string_view(argv[1]) == "--quick";
  if (argc > 2 || (argc == 2 && !quick)) {
    std::fprintf(stderr, "usage: %s [--quick]\n", bench);
    std::exit(2);
  }
  return quick;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `bytes` of seeded noise at `path`: the same file on every run.
inline void write_noise(const std::filesystem::path& path, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(rng());
  test::write_text(path, text);
}

// Tells the client child the fake's port and waits for its session to be
// up (its first frame in); false, with a line naming `bench`, otherwise.
inline bool connect_client(const Child& client, test::FakeControlPlane& fake, const char* bench) {
  using namespace std::chrono_literals;
  if (!send_port(client, fake.port())) return false;
  if (!fake.wait_connections(1, 10s) || !fake.wait_frames(0, 1, 10s)) {
    std::fprintf(stderr, "%s: the client did not connect\n", bench);
    return false;
  }
  return true;
}

}  // namespace vt::bench
