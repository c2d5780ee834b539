// The backend-free rules of a page call: origin comparison, window
// addresses, the relay's message, the reply envelope and the headers a
// scheme response reaches the page with.
#include "shell/core/page_call.hpp"

#include <gtest/gtest.h>

#include "shell/core/app.hpp"

namespace vt::shell {
namespace {

TEST(ShellPageCall, SameOriginTable) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"vtapp://localhost/index.html", "vtapp://localhost/other.html?x#y", true},
      {"vtapp://localhost/", "vtws://localhost/", false},
      {"vtapp://localhost/", "vtapp://localhost:1/", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true},  // default port written out
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
      {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", false},
      {"HTTP://LOCALHOST/", "http://localhost/", true},
      {"about:blank", "about:blank", false},  // opaque origins never match
      {"data:text/html,x", "data:text/html,x", false},
      {"", "", false},
      {"vtapp://localhost/", "", false},
      {"http://user@127.0.0.1/", "http://127.0.0.1/", false},  // credentials speak for no origin
      {"vtapp://u:p@localhost/", "vtapp://localhost/", false},
      // The web view's canonical forms, on either side.
      {"https://www.example.org/?a[]=1", "https://www.example.org/", true},
      {"https://www.example.org/a|b", "https://www.example.org/?q=a^b", true},
      {"vtapp://localhost/a[1].html", "vtapp://localhost/index.html", true},
      {"https://user@www.example.org/?a[]=1", "https://www.example.org/", false},
      {"http://[::1]:8080/a", "http://[0:0::1]:8080/b", true},
      {"http://[::1]:8080/", "http://[::1]:8081/", false},
      {"http://[::1]/", "http://127.0.0.1/", false},
      {"HTTPS://WWW.EXAMPLE.ORG/", "https://www.example.org:443/", true},
      {"https://www.example.org./", "https://www.example.org/", false},
      {"https://www.exam%70le.org/", "https://www.example.org/", true},
      {"vtapp://LOCALHOST/", "vtapp://localhost/", false},  // a custom scheme's host is taken as written
      {"https://www.example.org/a b", "https://www.example.org/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ShellPageCall, WindowUrlTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"index.html", "vtapp://localhost/index.html"},
      {"/index.html", "vtapp://localhost/index.html"},
      {"a/b.html?x=1#f", "vtapp://localhost/a/b.html?x=1#f"},
      {"", "vtapp://localhost/"},
      {"https://example.com/x", "https://example.com/x"},
      {"vtws://localhost/p", "vtws://localhost/p"},
      {"https://example.com/?a[]=1&q=a^b", "https://example.com/?a[]=1&q=a^b"},
      {"a[1].html?q=a^b", "vtapp://localhost/a[1].html?q=a^b"},
      {"custom://host/p", "custom://host/p"},
      {"bad:url with space", nullptr},
      {"index.html with space", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_window_url(c.in, "vtapp://localhost/");
    if (c.out == nullptr) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ShellPageCall, RelayMessageTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"href":"vtapp://localhost/","command":"echo","args":{"a":1}})", nullptr},
      {R"({"href":"vtapp://localhost/","command":"echo"})", nullptr},
      {R"({"href":"vtapp://localhost/","command":"echo","args":null})", nullptr},
      {R"({"href":"vtapp://localhost/","command":"echo","args":[1]})", "invalid args for echo: expected an object"},
      {R"({"href":"vtapp://localhost/","command":"echo","args":"x"})", "invalid args for echo: expected an object"},
      {R"({"href":"vtapp://localhost/","command":""})", "invalid IPC message"},
      {R"({"href":"vtapp://localhost/","command":7})", "invalid IPC message"},
      {R"({"command":"echo"})", "invalid IPC message"},
      {R"({"href":1,"command":"echo"})", "invalid IPC message"},
      {R"(["echo"])", "invalid IPC message"},
      {"not json", "invalid IPC message"},
      {"", "invalid IPC message"},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->command, "echo");
      EXPECT_TRUE(m->args.is_object()) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error) << c.text;
    }
  }
}

TEST(ShellPageCall, EnvelopeKeepsTheValueAndReplacesBrokenText) {
  EXPECT_EQ(Json::parse(reply_envelope(true, Json{{"a", 1}})), Json({{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(reply_envelope(true, Json(nullptr))), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Json::parse(reply_envelope(false, Json("Command x not allowed by ACL"))),
            Json({{"ok", false}, {"error", "Command x not allowed by ACL"}}));
  auto broken = Json::parse(reply_envelope(false, Json(std::string("bad \xff byte"))));
  EXPECT_TRUE(broken["error"].is_string());
}

TEST(ShellPageCall, PageHeadersNameTheTypeOnceAndNeverEmpty) {
  using H = SchemeResponse::Headers;
  struct Case {
    const char* mime;
    H given;
    H want;
  } cases[] = {
      {"text/html", {}, {{"Content-Type", "text/html"}}},
      {"", {}, {}},
      {"", {{"Content-Type", ""}, {"X-A", "1"}}, {{"X-A", "1"}}},
      {"text/plain", {{"content-type", "image/png"}}, {{"content-type", "image/png"}}},
      {"text/plain", {{"Content-Type", ""}}, {{"Content-Type", "text/plain"}}},
      {"text/plain", {{"Cache-Control", "no-store"}}, {{"Cache-Control", "no-store"}, {"Content-Type", "text/plain"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_headers(SchemeResponse::whole(200, c.mime, "x", c.given)), c.want) << c.mime;
  }
}

}  // namespace
}  // namespace vt::shell
