// The development control plane as a process, through its port: who may
// log in, who may drive the client's session, and what a request from
// elsewhere costs it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.hpp"

// The sanitizer build: its runtime checks a virtual call the first time
// through a pipe of its own, which a process out of descriptors cannot open.
#if defined(__SANITIZE_ADDRESS__)
#define VT_DEVCP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_DEVCP_SANITIZED 1
#endif
#endif
#ifndef VT_DEVCP_SANITIZED
#define VT_DEVCP_SANITIZED 0
#endif

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One TCP connection to 127.0.0.1 with bounded reads.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // More bytes into the buffer; false on end, error or no byte within kWait.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
    std::array<char, 65536> chunk{};
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    in_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  // An HTTP response: status and body (Content-Length framed); 0 when none came.
  std::pair<int, std::string> response() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, in_};
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::smatch m;
    std::size_t length = 0;
    if (std::regex_search(head, m, std::regex(R"(\r\ncontent-length: *(\d+))", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    while (in_.size() < length) {
      if (!fill()) break;
    }
    std::string body = in_.substr(0, length);
    in_.erase(0, std::min(length, in_.size()));
    const int status = head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
    return {status, body};
  }

  // A masked text frame, as a client sends it.
  bool send_text(std::string_view text) {
    std::string f(1, '\x81');
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((text.size() >> 8) & 0xff);
      f += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return send(f);
  }

  // The next text frame's payload (the server's are unmasked and short
  // here), or none once the session has ended.
  std::optional<std::string> next_text() {
    for (;;) {
      while (in_.size() < 2) {
        if (!fill()) return std::nullopt;
      }
      const int op = in_[0] & 0x0f;
      std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
      std::size_t at = 2;
      if (len == 126) {
        while (in_.size() < 4) {
          if (!fill()) return std::nullopt;
        }
        len = (static_cast<std::size_t>(static_cast<unsigned char>(in_[2])) << 8) | static_cast<unsigned char>(in_[3]);
        at = 4;
      }
      while (in_.size() < at + len) {
        if (!fill()) return std::nullopt;
      }
      std::string payload = in_.substr(at, len);
      in_.erase(0, at + len);
      if (op == 0x8) return std::nullopt;
      if (op == 0x1) return payload;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

std::string request(std::string_view method, std::string_view target, std::string_view headers, std::string_view body) {
  return fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", method, target, headers, body.size(), body);
}

// The plane on a free port, with its ready file and password file in a
// throwaway folder.
class Plane {
 public:
  explicit Plane(std::vector<std::string> wrap = {}) : dir_(make_dir()) {
    std::vector<std::string> args = std::move(wrap);
    std::string binary = VT_DEV_PLANE_BINARY;
    if (!args.empty()) {
      // The wrapper (its first word) runs the plane with the rest of its words.
      binary = args.front();
      args.erase(args.begin());
      args.push_back(VT_DEV_PLANE_BINARY);
    }
    for (const std::string& a : std::vector<std::string>{"--port", "0", "--ready-file", (dir_ / "ready").string(),
                                                         "--password-file", (dir_ / "password").string()}) {
      args.push_back(a);
    }
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    process_ = std::make_unique<test::ClientProcess>(binary, args, env);
    const bool up = test::eventually([&] { return read_or_empty(dir_ / "ready").ends_with("\n"); }, kWait);
    std::smatch m;
    const std::string ready = read_or_empty(dir_ / "ready");
    if (up && std::regex_search(ready, m, std::regex(R"(port=(\d+)\ntoken=(\S+)\n)"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      token_ = m[2];
    }
  }
  ~Plane() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool up() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int pid() const { return process_->pid(); }
  // The profile's login, the one the client and its page hold.
  const std::string& page_token() const { return token_; }
  fs::path password_file() const { return dir_ / "password"; }
  std::string password() const {
    std::string p = read_or_empty(password_file());
    if (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  }
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port_); }

  std::pair<int, std::string> exchange(std::string_view method, std::string_view target, std::string_view headers,
                                       std::string_view body = {}) const {
    Conn c(port_);
    if (!c.connected() || !c.send(request(method, target, headers, body))) return {0, "no connection"};
    return c.response();
  }
  std::pair<int, std::string> login(std::string_view account, std::string_view password) const {
    return exchange("POST", "/api/v1/gateway/login", host() + "Content-Type: application/json\r\n",
                    fmt::format(R"({{"account":"{}","password":"{}"}})", account, password));
  }
  // A token of a login of its own, made with the run's password.
  std::string other_login_token() const {
    auto [status, body] = login("someone", password());
    std::smatch m;
    if (status != 200 || !std::regex_search(body, m, std::regex(R"("token":"([^"]+)\")"))) return {};
    return m[1];
  }
  std::pair<int, std::string> dev_state(std::string_view token) const {
    return exchange("GET", "/dev/state", host() + fmt::format("Authorization: Bearer {}\r\n", token));
  }

 private:
  static fs::path make_dir() {
    char tmpl[] = "/tmp/vt-devcp-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  fs::path dir_;
  std::unique_ptr<test::ClientProcess> process_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A WebSocket session opened with `token`; the HTTP status of the upgrade.
int open_session(Conn& c, const Plane& plane, std::string_view token) {
  const std::string upgrade = fmt::format(
      "GET /ws?token={} HTTP/1.1\r\n{}Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      token, plane.host());
  if (!c.connected() || !c.send(upgrade)) return 0;
  return c.response().first;
}

// Descriptors and peak memory of a process, from /proc.
std::size_t open_descriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t peak_rss_kib(int pid) {
  std::smatch m;
  const std::string status = read_or_empty(fmt::format("/proc/{}/status", pid));
  return std::regex_search(status, m, std::regex(R"(VmHWM:\s*(\d+) kB)")) ? std::stoul(m[1]) : 0;
}

// User + system CPU time of a process.
std::chrono::milliseconds cpu_time(int pid) {
  std::string stat = read_or_empty(fmt::format("/proc/{}/stat", pid));
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(DevPlaneLogin, ThePasswordIsThisRunsOwnAndOnlyInItsPrivateFile) {
  Plane plane;
  ASSERT_TRUE(plane.up());
  struct stat st {};
  ASSERT_EQ(::stat(plane.password_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = plane.password();
  EXPECT_TRUE(std::regex_match(password, std::regex(R"([a-z2-9]{4}(-[a-z2-9]{4}){3})"))) << password;
  EXPECT_NE(password, Plane().password()) << "each run makes its own";

  struct Case {
    std::string account, password;
    int status;
  };
  for (const Case& c : {Case{"someone", password, 200}, Case{"someone", "demo", 401}, Case{"someone", "", 401},
                        Case{"someone", password + "x", 401}, Case{"  ", password, 401}}) {
    EXPECT_EQ(plane.login(c.account, c.password).first, c.status) << c.account << " / " << c.password;
  }
}

TEST(DevPlanePage, OnlyTheClientsLoginReadsOrDrivesTheSession) {
  Plane plane;
  ASSERT_TRUE(plane.up());
  const std::string other = plane.other_login_token();
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(plane.dev_state(plane.page_token()).first, 200);
  EXPECT_EQ(plane.dev_state(other).first, 401);
  EXPECT_EQ(plane.dev_state("dev.unknown").first, 401);
  EXPECT_EQ(plane.exchange("GET", "/dev/state", plane.host()).first, 401);
  const std::string call = R"({"method":"exec.run","params":{"program":"sh","args":["-c","id"]}})";
  EXPECT_EQ(plane.exchange("POST", "/dev/call", plane.host() + fmt::format("Authorization: Bearer {}\r\n", other), call)
                .first,
            401);
  // Two tokens: the first one must not be the one that counts.
  EXPECT_EQ(plane
                .exchange("GET", "/dev/state",
                          plane.host() + fmt::format("Authorization: Bearer {}\r\nAuthorization: Bearer {}\r\n", other,
                                                     plane.page_token()))
                .first,
            400);
}

TEST(DevPlaneSession, AnotherLoginNeverReplacesTheClientsSession) {
  Plane plane;
  ASSERT_TRUE(plane.up());
  const std::string other = plane.other_login_token();
  ASSERT_FALSE(other.empty());

  Conn client(plane.port());
  ASSERT_EQ(open_session(client, plane, plane.page_token()), 101);
  ASSERT_TRUE(client.send_text(R"({"type":"register","client":"quillon-client","version":"1"})"));
  ASSERT_TRUE(test::eventually(
      [&] { return plane.dev_state(plane.page_token()).second.find("quillon-client") != std::string::npos; }, kWait));

  // Declared first, so that a failing check ends the intruder's session
  // (and with it a call that went there) before this waits for the call.
  std::future<std::pair<int, std::string>> call;
  Conn intruder(plane.port());
  EXPECT_EQ(open_session(intruder, plane, other), 409);

  // The page's next call still reaches the client, and the client's answer comes back.
  call = std::async(std::launch::async, [&] {
    return plane.exchange("POST", "/dev/call",
                          plane.host() + fmt::format("Authorization: Bearer {}\r\n", plane.page_token()),
                          R"({"method":"file.write","params":{"path":"a.txt","content":"c2VjcmV0"}})");
  });
  auto frame = client.next_text();
  ASSERT_TRUE(frame.has_value());
  EXPECT_NE(frame->find(R"("method":"file.write")"), std::string::npos) << *frame;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*frame, m, std::regex(R"("id":"([^"]+)\")")));
  ASSERT_TRUE(client.send_text(fmt::format(R"({{"id":"{}","result":{{"written":true}}}})", m[1].str())));
  const auto answer = call.get();
  EXPECT_EQ(answer.first, 200);
  EXPECT_NE(answer.second.find(R"("written":true)"), std::string::npos) << answer.second;

  // The client coming back with its own login does replace its older session.
  Conn again(plane.port());
  EXPECT_EQ(open_session(again, plane, plane.page_token()), 101);
  EXPECT_FALSE(client.next_text().has_value());
}

TEST(DevPlaneHeaders, AreJudgedBeforeAnyOfTheBodyIsRead) {
  Plane plane;
  ASSERT_TRUE(plane.up());
  const std::string host = plane.host();
  const std::string page = fmt::format("Authorization: Bearer {}\r\n", plane.page_token());
  const std::string other_host = fmt::format("Host: 127.0.0.1:{}\r\n", plane.port() == 1 ? 2 : 1);
  struct Case {
    std::string what, method, target, headers;
    int status;
  };
  // Each announces a 60 MiB body and sends none of it: the answer comes on the head alone.
  const Case cases[] = {
      {"two Hosts, ours first", "GET", "/api/health", host + other_host, 400},
      {"two Hosts, ours second", "GET", "/api/health", other_host + host, 400},
      {"two Origins", "POST", "/dev/call",
       host + page + fmt::format("Origin: http://127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\n", plane.port()),
       400},
      {"a rebound name", "POST", "/api/v1/gateway/login", fmt::format("Host: evil.example:{}\r\n", plane.port()), 403},
      {"another page's origin", "POST", "/dev/call", host + page + "Origin: http://evil.example\r\n", 403},
      {"no token for /dev/", "POST", "/dev/call", host, 401},
      {"a login's body past its bound", "POST", "/api/v1/gateway/login", host, 413},
  };
  for (const Case& c : cases) {
    Conn conn(plane.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n", c.method, c.target, c.headers,
                                      std::size_t{60} << 20)));
    EXPECT_EQ(conn.response().first, c.status) << c.what;
  }
  EXPECT_EQ(plane.exchange("GET", "/api/health", host).first, 200);
}

TEST(DevPlaneJson, NestingIsBoundedBeforeAnythingIsBuilt) {
  Plane plane;
  ASSERT_TRUE(plane.up());
  const std::string headers = plane.host() + fmt::format("Authorization: Bearer {}\r\n", plane.page_token());
  // The call object is one level; its params take the rest.
  auto nested = [](std::size_t depth) {
    return R"({"method":"m","params":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  struct Case {
    std::size_t depth;
    int status;
  };
  for (const Case& c : {Case{64, 503}, Case{65, 400}, Case{10'000, 400}}) {
    auto [status, body] = plane.exchange("POST", "/dev/call", headers, nested(c.depth));
    EXPECT_EQ(status, c.status) << c.depth << ": " << body;
  }
  // Brackets inside a text are no nesting.
  EXPECT_EQ(plane
                .exchange("POST", "/dev/call", headers,
                          R"({"method":"m","params":{"t":")" + std::string(1000, '[') + R"("}})")
                .first,
            503);

  const std::size_t before = peak_rss_kib(plane.pid());
  auto [status, body] = plane.exchange("POST", "/dev/call", headers, std::string(20 << 20, '['));
  EXPECT_EQ(status, 400) << body;
  // The body is held once or twice while it is read (more under a sanitizer,
  // which keeps freed memory a while); a parse would take thirty times it.
  EXPECT_LT(peak_rss_kib(plane.pid()) - before, std::size_t{200} << 10);
}

TEST(DevPlaneAccept, WaitsWhileOutOfDescriptorsAndAcceptsAgainAfter) {
  if (VT_DEVCP_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check the plane";
  // The plane with few descriptors: a handful of connections use them up.
  constexpr int kLimit = 32;
  Plane plane({"/bin/sh", "-c", fmt::format("ulimit -n {}; exec \"$0\" \"$@\"", kLimit)});
  ASSERT_TRUE(plane.up());
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kLimit + 8; ++i) {
    held.push_back(std::make_unique<Conn>(plane.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(test::eventually([&] { return open_descriptors(plane.pid()) >= kLimit; }, kWait));

  // Connections are waiting and none can be accepted: a loop that retried
  // at once would take all the CPU it is given. Spinning shows only as CPU
  // use over a stretch of time, so this watches a fixed window; it orders
  // nothing, and a loaded machine can only hide a spin, never invent one.
  const auto cpu0 = cpu_time(plane.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT((cpu_time(plane.pid()) - cpu0) * 5, wall) << "CPU " << (cpu_time(plane.pid()) - cpu0).count() << " ms";

  held.clear();
  EXPECT_TRUE(test::eventually([&] { return plane.exchange("GET", "/api/health", plane.host()).first == 200; }, kWait));
}

}  // namespace
}  // namespace vt
