// The HTTP client wrapper against the fake control plane: explicit headers,
// failure classes, limits and certificate checks.
#include "src/net/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/endless_peer.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/fake_tls.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::net {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::HttpReply;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = 3000ms;
  return r;
}

std::set<std::string> header_names(const test::Headers& headers) {
  std::set<std::string> names;
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

// A port that nothing listens on (the fake's, after it has gone).
std::uint16_t closed_port() {
  FakeControlPlane gone;
  return gone.port();
}

TEST(HttpClient, ReturnsScriptedStatusHeadersAndBody) {
  FakeControlPlane fake;
  fake.on_http("/x", HttpReply{201, "hello", {{"X-Answer", "42"}}});
  auto r = perform(get(fake.http_base() + "/x?q=1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-answer"), "42");
  ASSERT_EQ(fake.http_requests().size(), 1u);
  EXPECT_EQ(fake.http_requests()[0].method, "GET");
  EXPECT_EQ(fake.http_requests()[0].target, "/x?q=1");
}

TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
  FakeControlPlane fake;
  fake.on_http("/h", HttpReply{204});
  HttpRequest r = get(fake.http_base() + "/h");
  r.method = "POST";
  r.body = "abc";
  r.suppress_default_headers = true;
  r.headers = {{"X-Trace", "7"}, {"X-Empty", ""}};
  ASSERT_TRUE(perform(r));
  auto rec = fake.http_requests().at(0);
  EXPECT_EQ(header_names(rec.headers), (std::set<std::string>{"host", "content-length", "x-trace", "x-empty"}));
  EXPECT_EQ(test::find_header(rec.headers, "X-Empty"), "");
  EXPECT_EQ(rec.body, "abc");

  // One default suppressed by name, the others left in place.
  HttpRequest one = get(fake.http_base() + "/h");
  one.headers = {{"Accept", std::nullopt}};
  ASSERT_TRUE(perform(one));
  EXPECT_FALSE(test::find_header(fake.http_requests().at(1).headers, "Accept"));
  EXPECT_TRUE(test::find_header(fake.http_requests().at(1).headers, "Host"));
}

TEST(HttpClient, PostJsonSendsCompactJson) {
  FakeControlPlane fake;
  fake.on_http("/j", HttpReply{200, "{}"});
  auto r = perform(HttpRequest::post_json(fake.http_base() + "/j", json::Json{{"b", 2}, {"a", "x"}}, 3000ms));
  ASSERT_TRUE(r);
  auto rec = fake.http_requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.body, R"({"a":"x","b":2})");
  EXPECT_EQ(test::find_header(rec.headers, "Content-Type"), "application/json");
}

TEST(HttpClient, ClassifiesFailures) {
  FakeControlPlane fake;
  fake.on_http("/slow", HttpReply{200, "late", {}, 3000ms});
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  HttpRequest slow = get(fake.http_base() + "/slow");
  slow.timeout = 150ms;
  HttpRequest bad_header = get(fake.http_base() + "/");
  bad_header.headers = {{"X-Split", "a\r\nInjected: 1"}};
  HttpRequest bad_method = get(fake.http_base() + "/");
  bad_method.method = "GET /x";
  HttpRequest own_framing = get(fake.http_base() + "/");
  own_framing.method = "POST";
  own_framing.headers = {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}};

  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
  } cases[] = {
      {"refused", get(refused), HttpErrorKind::Connect},
      // Unknown by any resolver; one that never answers runs into the limit, a Connect failure too.
      {"no such host", get("http://no-such-host.invalid/"), HttpErrorKind::Connect},
      {"time limit", slow, HttpErrorKind::Timeout},
      {"user information", get("http://user:pw@127.0.0.1:1/"), HttpErrorKind::InvalidRequest},
      {"other scheme", get("ftp://127.0.0.1/"), HttpErrorKind::InvalidRequest},
      {"backslash", get("http://127.0.0.1\\x/"), HttpErrorKind::InvalidRequest},
      {"not a URL", get("127.0.0.1/x"), HttpErrorKind::InvalidRequest},
      {"header with a line break", bad_header, HttpErrorKind::InvalidRequest},
      {"method with a blank", bad_method, HttpErrorKind::InvalidRequest},
      {"the message's framing given", own_framing, HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto r = perform(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    EXPECT_FALSE(r.error().text.empty()) << c.name;
  }
  // Nothing refused before sending reached the fake.
  EXPECT_EQ(fake.http_requests().size(), 1u);
}

// One connection answered with `reply` as raw bytes once its request head is
// in, then closed: framings the fake does not speak.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      std::string in;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawPeer() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept nobody answered
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(HttpClient, ReadsEveryFramingAndSkipsInterimAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    long status;
    std::string body;
  } cases[] = {
      {"chunked after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n",
       200, "hello, world"},
      {"to the end of the connection", "HTTP/1.1 203 Fine\r\nConnection: close\r\n\r\nuntil the end", 203,
       "until the end"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.reply);
    auto r = perform(get(peer.url()));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }

  struct Broken {
    const char* name;
    std::string reply;
    std::optional<long> status;  // of the head, when it arrived
  } broken[] = {
      {"closed before the head", "", std::nullopt},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", std::nullopt},
      {"a head past its limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", std::nullopt},
      {"cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 200},
      {"a bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200},
  };
  for (const auto& b : broken) {
    RawPeer peer(b.reply);
    auto r = perform(get(peer.url()));
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().kind, HttpErrorKind::Other) << b.name << ": " << r.error().text;
    EXPECT_EQ(r.error().status, b.status) << b.name;
  }
}

std::string repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// However the peer keeps talking, the exchange ends at its limit (the bound
// asserted is loose: the point is that it ends).
TEST(HttpClient, ItsTimeLimitHoldsWhileThePeerKeepsSending) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    test::EndlessPeer::Script script;
  } cases[] = {
      {"interim answers, slowly", {"", "HTTP/1.1 102 Processing\r\n\r\n", 40ms}},
      {"a body that trickles", {chunked, "1\r\nx\r\n", 2ms}},
      {"a fast endless body", {chunked, repeated("1\r\nx\r\n", 4000), 0ms}},
  };
  for (const auto& c : cases) {
    test::EndlessPeer peer(c.script, 20s);
    HttpRequest r = get(peer.url());
    r.timeout = 300ms;
    r.max_response_bytes = std::size_t{1} << 30;
    const auto start = std::chrono::steady_clock::now();
    auto got = perform(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, HttpErrorKind::Timeout) << c.name << ": " << got.error().text;
    EXPECT_LT(took, 8s) << c.name;
    EXPECT_TRUE(test::eventually([&] { return peer.client_left(); }, 10s)) << c.name;
  }
}

TEST(HttpClient, RefusesAnEndlessRunOfInterimAnswers) {
  test::EndlessPeer peer({"", "HTTP/1.1 102 Processing\r\n\r\n", 0ms}, 20s);
  HttpRequest r = get(peer.url());
  r.timeout = 15000ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = perform(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Other) << got.error().text;
  EXPECT_NE(got.error().text.find("中间应答"), std::string::npos) << got.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// One exchange in a child process of its own, and how far the child's
// peak resident memory rose above where it stood before the exchange.
struct ChildExchange {
  bool ok = false;
  bool too_large = false;
  HttpErrorKind kind = HttpErrorKind::Other;
  std::size_t grew_kib = 0;
  std::string text;
};

ChildExchange exchange_in_child(const HttpRequest& request) {
  // argv and envp before the fork: the child only executes.
  const std::string timeout = std::to_string(request.timeout.count());
  std::vector<char*> argv = {const_cast<char*>(VT_HTTP_EXCHANGE_PROGRAM), const_cast<char*>(request.url.c_str()),
                             const_cast<char*>(timeout.c_str()), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildExchange c;
  std::istringstream in(got);
  int kind = 0;
  in >> c.ok >> c.too_large >> kind >> c.grew_kib;
  c.kind = static_cast<HttpErrorKind>(kind);
  std::getline(in >> std::ws, c.text);
  return c;
}

// Whatever a peer sends at full speed, the exchange holds no more than its
// body cap and a small constant: a line that never ends fails at its bound,
// a body past the cap at the cap, a Content-Length past it before any of it.
TEST(HttpClient, MemoryStaysBoundedWhateverThePeerSends) {
  constexpr std::size_t kSlackKib = 16 << 10;
  // The sanitizer's allocator keeps what was freed in a quarantine of up to
  // 256 MiB and pads what it hands out: there a body that grew to its cap
  // leaves more behind, and the bound says only that it stopped there.
  constexpr std::size_t kKeptFreedKib = kSanitized ? (256 + 32) << 10 : 0;
  constexpr std::size_t kCapKib = (kMaxResponseBytes >> 10) + kKeptFreedKib;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(64 * 1024, 'x');
  const std::string big_chunk = "10000\r\n" + endless + "\r\n";
  struct Case {
    const char* name;
    test::EndlessPeer::Script script;
    std::size_t most_kib;
    const char* text;  // the failure's text
  } cases[] = {
      {"an endless status line", {"HTTP/1.1 200 ", endless}, kSlackKib, "响应头超过上限 (65536 字节)"},
      {"an endless header line", {"HTTP/1.1 200 OK\r\nX-A: ", endless}, kSlackKib, "响应头超过上限 (65536 字节)"},
      {"an endless chunk-size line",
       {chunked + "1", std::string(64 * 1024, '0')},
       kSlackKib,
       "响应的分块行或尾部超过上限 (65536 字节)"},
      {"an endless chunk extension", {chunked + "1;e=", endless}, kSlackKib, "响应的分块行或尾部超过上限 (65536 字节)"},
      {"endless trailers", {chunked + "0\r\nX-T: ", endless}, kSlackKib, "响应的分块行或尾部超过上限 (65536 字节)"},
      {"an endless chunked body", {chunked, big_chunk}, kCapKib + kSlackKib, "响应体超过上限 (67108864 字节)"},
      {"an endless body to the end of the connection",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", endless},
       kCapKib + kSlackKib,
       "响应体超过上限 (67108864 字节)"},
      {"a 10 GB Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n", endless},
       kSlackKib,
       "响应体超过上限 (67108864 字节)"},
  };
  for (const auto& c : cases) {
    test::EndlessPeer peer(c.script, 60s);
    HttpRequest r = get(peer.url());
    r.timeout = 60000ms;  // far past what any case may take: each must end at its bound, not here
    auto got = exchange_in_child(r);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.kind, HttpErrorKind::Other) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.too_large, std::string_view(c.text).starts_with("响应体")) << c.name;
    EXPECT_LE(got.grew_kib, c.most_kib) << c.name;
    EXPECT_TRUE(test::eventually([&] { return peer.client_left(); }, 30s)) << c.name;
  }
}

// The WebSocket upgrade reads its answer through Beast's handshake, not
// the exchange above: an answer that never ends fails at the upgrade's own
// bound, not at the connect limit, whatever part of it never ends.
TEST(WsUpgrade, MemoryStaysBoundedWhateverThePeerAnswers) {
  constexpr std::size_t kSlackKib = 16 << 10;
  const std::string refused = "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(64 * 1024, 'x');
  const std::string spent = "升级应答超过上限 (131072 字节)";
  struct Case {
    const char* name;
    test::EndlessPeer::Script script;
    std::string text;  // empty: any failure
  } cases[] = {
      {"an endless chunk-size line", {refused + "1", std::string(64 * 1024, '0')}, spent},
      {"an endless chunk extension", {refused + "1;e=", endless}, spent},
      {"endless trailers", {refused + "0\r\nX-T: ", endless}, spent},
      {"an endless chunked body", {refused, "10000\r\n" + endless + "\r\n"}, spent},
      {"an endless header line", {"HTTP/1.1 401 Unauthorized\r\nX-A: ", endless}, ""},
  };
  for (const auto& c : cases) {
    test::EndlessPeer peer(c.script, 60s);
    std::string url = peer.url();
    url.replace(0, url.find("://"), "ws");
    HttpRequest r = get(url);
    r.timeout = 60000ms;  // far past what any case may take: each must end at its bound, not here
    auto got = exchange_in_child(r);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_NE(got.text, "the exchange threw") << c.name << ": out of memory";
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text) << c.name;
    }
    EXPECT_LE(got.grew_kib, kSlackKib) << c.name;
    EXPECT_TRUE(test::eventually([&] { return peer.client_left(); }, 30s)) << c.name;
  }
}

TEST(HttpClient, DoesNotFollowRedirects) {
  FakeControlPlane fake;
  fake.on_http("/a", HttpReply{302, "", {{"Location", "/b"}}});
  fake.on_http("/b", HttpReply{200, "b"});
  auto r = perform(get(fake.http_base() + "/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(fake.http_requests().size(), 1u);
}

TEST(HttpClient, RefusesABodyPastItsLimit) {
  FakeControlPlane fake;
  fake.on_http("/ten", HttpReply{200, std::string(10, 'x')});
  HttpRequest at = get(fake.http_base() + "/ten");
  at.max_response_bytes = 10;
  EXPECT_TRUE(perform(at));
  HttpRequest past = at;
  past.max_response_bytes = 9;
  auto r = perform(past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
  EXPECT_NE(r.error().text.find("上限"), std::string::npos);
}

TEST(HttpClient, VerifiesPeerAndHostName) {
  test::TempHome home;
  auto good = test::make_throwaway_identity({"localhost"}, {"127.0.0.1"});
  auto other = test::make_throwaway_identity({"other.test"}, {});
  auto good_ca = test::write_pem(home.path() / "good.pem", good.cert_pem);
  auto other_ca = test::write_pem(home.path() / "other.pem", other.cert_pem);

  FakeControlPlane right(FakeControlPlane::Options{good, std::chrono::seconds(60)});
  right.on_http("/", HttpReply{200, "secure"});
  FakeControlPlane wrong(FakeControlPlane::Options{other, std::chrono::seconds(60)});
  wrong.on_http("/", HttpReply{200, "secure"});

  // The system store does not know a throwaway certificate.
  auto untrusted = perform(get(right.http_base("localhost") + "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Other);

  HttpRequest trusted = get(right.http_base("localhost") + "/");
  trusted.extra_ca_file = good_ca.string();
  auto ok = perform(trusted);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "secure");

  // Trusted, but issued for another name.
  HttpRequest misnamed = get(wrong.http_base("localhost") + "/");
  misnamed.extra_ca_file = other_ca.string();
  EXPECT_FALSE(perform(misnamed));
}

TEST(HttpClient, SendRunsOnTheBlockingPoolAndResumesTheCaller) {
  FakeControlPlane fake;
  fake.on_http("/p", HttpReply{200, "pooled"});
  Runtime rt(1, 1);
  HttpClient client(rt);
  auto r = rt.block_on(client.send(get(fake.http_base() + "/p")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pooled");
  rt.shutdown();
}

}  // namespace
}  // namespace vt::net
