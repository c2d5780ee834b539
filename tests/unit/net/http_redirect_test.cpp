// The HTTP client's redirect policy: the hop rules on their own (where a
// Location leads, which headers go along, which method), and the chain
// against the fake control plane (its length limit, its one time limit, the
// credential on loopback hosts and ports).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/net/http_client.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace vt::net {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::HttpReply;

std::optional<std::string> header_of(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value.value_or("");
  }
  return std::nullopt;
}

HttpResponse answer(long status, std::optional<std::string> location) {
  HttpResponse r;
  r.status = status;
  if (location) r.headers.emplace_back("Location", *location);
  return r;
}

HttpRequest with_credentials(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.redirects = Redirects::Follow;
  r.headers = {
      {"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"Proxy-Authorization", "Basic x"}, {"X-Trace", "7"}};
  return r;
}

TEST(HttpRedirect, WhereAHopLeadsAndWhetherTheCredentialGoesAlong) {
  struct Case {
    const char* what;
    const char* from;
    long status;
    std::optional<std::string> location;
    const char* to;  // nullptr: not a hop
    bool credentials_kept;
  } cases[] = {
      {"relative path", "http://a.test/x/y?q=1", 302, "z", "http://a.test/x/z", true},
      {"absolute path with query", "http://a.test/x", 301, "/b?c=d#frag", "http://a.test/b?c=d", true},
      {"default port written out", "http://a.test/x", 307, "http://a.test:80/b", "http://a.test:80/b", true},
      {"host in capitals", "https://a.test/x", 308, "https://A.TEST/b", "https://A.TEST/b", true},
      {"another host", "http://127.0.0.1:8080/x", 302, "http://localhost:8080/b", "http://localhost:8080/b", false},
      {"network-path reference", "https://a.test/x", 303, "//b.test/b", "https://b.test/b", false},
      {"another port", "http://a.test:8080/x", 302, "http://a.test:8081/b", "http://a.test:8081/b", false},
      {"default port to another", "https://a.test/x", 302, "https://a.test:8443/b", "https://a.test:8443/b", false},
      {"http to https", "http://a.test/x", 302, "https://a.test/b", "https://a.test/b", false},
      {"not a redirect status", "http://a.test/x", 200, "/b", nullptr, true},
      {"not modified", "http://a.test/x", 304, "/b", nullptr, true},
      {"multiple choices", "http://a.test/x", 300, "/b", nullptr, true},
      {"no Location", "http://a.test/x", 302, std::nullopt, nullptr, true},
      {"empty Location", "http://a.test/x", 302, "", nullptr, true},
  };
  for (const auto& c : cases) {
    auto next = redirect_request(with_credentials(c.from), answer(c.status, c.location));
    ASSERT_TRUE(next) << c.what << ": " << next.error().text;
    if (c.to == nullptr) {
      EXPECT_FALSE(*next) << c.what;
      continue;
    }
    ASSERT_TRUE(*next) << c.what;
    const HttpRequest& hop = **next;
    EXPECT_EQ(hop.url, c.to) << c.what;
    for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization"}) {
      EXPECT_EQ(header_of(hop.headers, h).has_value(), c.credentials_kept) << c.what << ": " << h;
    }
    EXPECT_EQ(header_of(hop.headers, "X-Trace"), "7") << c.what;
    EXPECT_EQ(hop.redirects, Redirects::Follow) << c.what;
  }
}

TEST(HttpRedirect, RefusesHopsOutsideHttpAndHttps) {
  for (const char* location : {"ftp://a.test/f", "file:///etc/passwd", "javascript:alert(1)", "data:text/plain,x",
                               "http://a b.test/", "http://a.test/\x01", "http://user:pw@a.test/", "http:///nohost"}) {
    auto next = redirect_request(with_credentials("http://a.test/x"), answer(302, location));
    ASSERT_FALSE(next) << location;
    EXPECT_EQ(next.error().kind, HttpErrorKind::InvalidRequest) << location;
    EXPECT_EQ(next.error().text.find("secret"), std::string::npos);
  }
}

TEST(HttpRedirect, RefusesAHopThatLeavesHttps) {
  for (const char* location : {"http://a.test/b", "http://b.test/b", "//c.test/b"}) {
    auto next = redirect_request(with_credentials("https://a.test/x"), answer(302, location));
    if (std::string_view(location).starts_with("//")) {
      ASSERT_TRUE(next && *next) << location;  // a network-path reference keeps https
      EXPECT_EQ((**next).url, "https://c.test/b");
      continue;
    }
    ASSERT_FALSE(next) << location;
    EXPECT_EQ(next.error().kind, HttpErrorKind::InvalidRequest);
    EXPECT_EQ(next.error().text, "重定向离开了 https，已拒绝");
  }
}

TEST(HttpRedirect, MethodAndBodyPerStatus) {
  struct Case {
    const char* method;
    long status;
    const char* want_method;
    bool body_kept;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},  {"POST", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true},  {"PUT", 302, "PUT", true},
      {"PUT", 303, "GET", false},  {"HEAD", 303, "HEAD", false}, {"GET", 303, "GET", false},
  };
  for (const auto& c : cases) {
    HttpRequest from = with_credentials("http://a.test/x");
    from.method = c.method;
    if (std::string_view(c.method) != "GET" && std::string_view(c.method) != "HEAD") {
      from.body = "payload";
      from.headers.push_back({"Content-Type", "application/json"});
    }
    auto next = redirect_request(from, answer(c.status, "/b"));
    ASSERT_TRUE(next && *next) << c.method << " " << c.status;
    const HttpRequest& hop = **next;
    EXPECT_EQ(hop.method, c.want_method) << c.method << " " << c.status;
    EXPECT_EQ(hop.body.has_value(), c.body_kept && from.body.has_value()) << c.method << " " << c.status;
    EXPECT_EQ(header_of(hop.headers, "Content-Type").has_value(), c.body_kept && from.body.has_value())
        << c.method << " " << c.status;
    EXPECT_EQ(header_of(hop.headers, "Authorization"), "Bearer secret") << c.method << " " << c.status;
  }
}

// /r0 -> /r1 -> ... -> /r{hops-1} -> /end
void script_chain(FakeControlPlane& fake, int hops) {
  for (int i = 0; i < hops; ++i) {
    std::string next = i + 1 < hops ? "/r" + std::to_string(i + 1) : "/end";
    fake.on_http("/r" + std::to_string(i), HttpReply{302, "", {{"Location", next}}});
  }
  fake.on_http("/end", HttpReply{200, "end"});
}

TEST(HttpRedirect, FollowsTenHopsAndRefusesTheEleventh) {
  struct Case {
    int hops;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    FakeControlPlane fake;
    script_chain(fake, c.hops);
    HttpRequest r;
    r.url = fake.http_base() + (c.hops == 0 ? "/end" : "/r0");
    r.timeout = 5000ms;
    r.redirects = Redirects::Follow;
    auto got = perform(r);
    if (c.ok) {
      ASSERT_TRUE(got) << c.hops << ": " << got.error().text;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "end");
      EXPECT_EQ(fake.http_requests().size(), static_cast<std::size_t>(c.hops + 1));
    } else {
      ASSERT_FALSE(got) << c.hops;
      EXPECT_NE(got.error().text.find("10"), std::string::npos) << got.error().text;
      // The eleventh hop is never sent.
      EXPECT_EQ(fake.http_requests().size(), static_cast<std::size_t>(kMaxRedirects + 1));
    }
  }
}

TEST(HttpRedirect, NoneIsTheDefaultAndAnswersWithTheRedirect) {
  FakeControlPlane fake;
  script_chain(fake, 1);
  HttpRequest r;
  r.url = fake.http_base() + "/r0";
  EXPECT_EQ(r.redirects, Redirects::None);
  auto got = perform(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(fake.http_requests().size(), 1u);
}

TEST(HttpRedirect, TheCredentialOnLoopbackHostsAndPorts) {
  FakeControlPlane fake;
  FakeControlPlane other;
  fake.on_http("/final", HttpReply{200, "here"});
  other.on_http("/final", HttpReply{200, "there"});
  fake.on_http("/same", HttpReply{302, "", {{"Location", "/final"}}});
  fake.on_http("/host", HttpReply{302, "", {{"Location", fake.http_base("localhost") + "/final"}}});
  fake.on_http("/port", HttpReply{302, "", {{"Location", other.http_base() + "/final"}}});
  struct Case {
    const char* path;
    FakeControlPlane* lands;
    const char* body;
    bool kept;
  } cases[] = {{"/same", &fake, "here", true}, {"/host", &fake, "here", false}, {"/port", &other, "there", false}};
  for (const auto& c : cases) {
    std::size_t before = c.lands->http_requests().size();
    HttpRequest r;
    r.url = fake.http_base() + c.path;
    r.timeout = 5000ms;
    r.redirects = Redirects::Follow;
    r.headers = {{"Authorization", "Bearer tok"}};
    auto got = perform(r);
    ASSERT_TRUE(got) << c.path << ": " << got.error().text;
    EXPECT_EQ(got->body, c.body) << c.path;
    auto seen = c.lands->http_requests();
    ASSERT_GT(seen.size(), before) << c.path;
    EXPECT_EQ(seen.back().path, "/final") << c.path;
    EXPECT_EQ(test::find_header(seen.back().headers, "Authorization").has_value(), c.kept) << c.path;
  }
  // The first hop always carried it.
  for (const auto& rec : fake.http_requests()) {
    if (rec.path != "/final") {
      EXPECT_EQ(test::find_header(rec.headers, "Authorization"), "Bearer tok") << rec.path;
    }
  }
}

TEST(HttpRedirect, OnceDroppedTheCredentialStaysDroppedOnTheWayBack) {
  FakeControlPlane fake;
  fake.on_http("/out", HttpReply{302, "", {{"Location", fake.http_base("localhost") + "/back"}}});
  fake.on_http("/back", HttpReply{302, "", {{"Location", fake.http_base() + "/final"}}});
  fake.on_http("/final", HttpReply{200, "ok"});
  HttpRequest r;
  r.url = fake.http_base() + "/out";
  r.timeout = 5000ms;
  r.redirects = Redirects::Follow;
  r.headers = {{"Authorization", "Bearer tok"}};
  ASSERT_TRUE(perform(r));
  auto seen = fake.http_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(test::find_header(seen[0].headers, "Authorization"));
  EXPECT_FALSE(test::find_header(seen[1].headers, "Authorization"));
  EXPECT_FALSE(test::find_header(seen[2].headers, "Authorization"));
}

TEST(HttpRedirect, OneTimeLimitCoversTheWholeChain) {
  // Each hop alone fits the limit; the two together do not.
  FakeControlPlane fake;
  fake.on_http("/a", HttpReply{302, "", {{"Location", "/b"}}, 900ms});
  fake.on_http("/b", HttpReply{200, "late", {}, 900ms});
  HttpRequest r;
  r.url = fake.http_base() + "/a";
  r.timeout = 1200ms;
  r.redirects = Redirects::Follow;
  auto got = perform(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Timeout) << got.error().text;
}

TEST(HttpRedirect, AFailureDuringTheFinalBodyCarriesItsStatus) {
  FakeControlPlane fake;
  HttpReply stall{200, std::string(1000, 'x')};
  stall.stall_after = 10;
  fake.on_http("/stall", stall);
  fake.on_http("/a", HttpReply{302, "", {{"Location", "/stall"}}});
  fake.on_http("/big404", HttpReply{404, std::string(100, 'n')});
  struct Case {
    const char* path;
    std::size_t cap;
    std::optional<long> status;
  } cases[] = {{"/a", kMaxResponseBytes, 200}, {"/big404", 10, 404}};
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = fake.http_base() + c.path;
    r.timeout = 500ms;
    r.max_response_bytes = c.cap;
    r.redirects = Redirects::Follow;
    auto got = perform(r);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().status, c.status) << c.path << ": " << got.error().text;
  }
  // Nothing had arrived: no status.
  std::string gone;
  {
    FakeControlPlane closed;
    gone = closed.http_base();
  }
  HttpRequest refused;
  refused.url = gone + "/";
  auto got = perform(refused);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().status);
}

}  // namespace
}  // namespace vt::net
