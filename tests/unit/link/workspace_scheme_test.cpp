// The vtws proxy: path table, refused forms, upstream headers and replies.
#include "src/link/workspace_scheme.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"

namespace vt::link {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> header(const shell::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(VtwsPath, TableOfTheUpstreamAndTheRefusals) {
  struct Case {
    const char* url;
    const char* upstream;  // nullptr: refused with 400 naming `named`
    const char* named;
  } cases[] = {
      {"vtws://localhost/t/s/-/docs/a.md", "https://o/api/v1/workspace/raw/s/docs/a.md", nullptr},
      {"vtws://localhost/t/s/w1/a.md", "https://o/api/v1/workspace/raw/s/a.md?ws=w1", nullptr},
      {"vtws://localhost///t/s/-/a.md", "https://o/api/v1/workspace/raw/s/a.md", nullptr},
      {"vtws://localhost/t/s/-/a.md?page=1#x", "https://o/api/v1/workspace/raw/s/a.md", nullptr},
      {"vtws://localhost/t/s/-/a%20b/c.md", "https://o/api/v1/workspace/raw/s/a%20b/c.md", nullptr},
      {"vtws://localhost/t/s/-/a..b/.c", "https://o/api/v1/workspace/raw/s/a..b/.c", nullptr},
      // As the web view hands them: raw "[", "]", "|", "^" are encoded for the upstream.
      {"vtws://localhost/t/s/-/a[1].md", "https://o/api/v1/workspace/raw/s/a%5B1%5D.md", nullptr},
      {"vtws://localhost/t/s/w|1/a|b^c{d}.md", "https://o/api/v1/workspace/raw/s/a%7Cb%5Ec%7Bd%7D.md?ws=w%7C1",
       nullptr},
      // A "%" that starts no escape is itself encoded (found by fuzzing).
      {"vtws://localhost/t/s/%w1/a%zz%2", "https://o/api/v1/workspace/raw/s/a%25zz%252?ws=%25w1", nullptr},
      {"vtws://localhost/t/s/-", nullptr, "t/s/-"},
      {"vtws://localhost/t/s//a.md", nullptr, "t/s//a.md"},
      {"vtws://localhost//", nullptr, ""},
      {"vtws://localhost/t//-/a.md", nullptr, "t//-/a.md"},
      {"vtws://localhost/t/s/-/../secret", nullptr, "t/s/-/../secret"},
      {"vtws://localhost/t/s/-/a/./b", nullptr, "t/s/-/a/./b"},
      {"vtws://localhost/t/../-/a", nullptr, "t/../-/a"},
      {"vtws://localhost/t/s/-/%2e%2E/x", nullptr, "t/s/-/%2e%2E/x"},
      {"vtws://localhost/t/s/-/.%2e", nullptr, "t/s/-/.%2e"},
      {"vtws://localhost/t/s/-/a%2F..%2Fb", nullptr, "t/s/-/a%2F..%2Fb"},
      {"vtws://localhost/t/s/-/a%5c..", nullptr, "t/s/-/a%5c.."},
      {"vtws://localhost/t/s/a&b/f", nullptr, "t/s/a&b/f"},
  };
  for (const auto& c : cases) {
    auto t = parse_workspace_path(scheme_url_path(c.url));
    if (c.upstream) {
      ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error();
      EXPECT_EQ(workspace_upstream_url("https://o", *t), c.upstream) << c.url;
      EXPECT_EQ(t->token, "t");
    } else {
      ASSERT_FALSE(t.has_value()) << c.url;
      EXPECT_EQ(t.error(), std::string("bad vtws path: ") + c.named) << c.url;
    }
  }
}

// A proxied response with its body pulled to the end.
struct Proxied {
  shell::SchemeResponse head;
  std::string body;
  bool cut = false;
};

class VtwsProxy : public ::testing::Test {
 protected:
  Proxied get(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
    WorkspaceSchemeOptions o{cp_.http_base(), timeout, {}};
    Proxied out;
    out.head = Runtime::global().block_on(
        handle_workspace_scheme(shell::SchemeRequest{"POST", url, {{"Cookie", "c"}}, "main"}, o, streamer_));
    out.body = std::move(out.head.body);
    if (auto stream = std::move(out.head.stream)) {
      for (;;) {
        auto chunk = Runtime::global().block_on(shell::pull_chunk(*stream));
        if (!chunk) {
          out.cut = true;
          break;
        }
        if (chunk->empty()) break;
        out.body += *chunk;
      }
    }
    return out;
  }
  std::optional<std::string> header(const Proxied& p, std::string_view name) { return link::header(p.head, name); }
  // Shown, never run: every reply carries both, errors included.
  void expect_guarded(const Proxied& p) {
    EXPECT_EQ(header(p, "Content-Security-Policy"), kWorkspaceContentPolicy) << p.head.status;
    EXPECT_EQ(header(p, "X-Content-Type-Options"), "nosniff") << p.head.status;
  }

  // The big body can outlast the everyday lifetime on a loaded sanitizer
  // build; the fake then stops answering.
  test::FakeControlPlane cp_{test::FakeControlPlane::Options{std::nullopt, std::chrono::minutes(10)}};
  std::shared_ptr<net::HttpStreamer> streamer_ = std::make_shared<net::HttpStreamer>();
};

TEST_F(VtwsProxy, SendsExactlyTheTwoHeadersAndPassesTheReplyOn) {
  cp_.on_http("/api/v1/workspace/raw/s/docs/a.md",
              test::HttpReply(200, "# hi", {{"Content-Type", "text/markdown"}, {"Set-Cookie", "x=1"}}));
  auto r = get("vtws://localhost/tok-1/s/w1/docs/a.md?cache=no");
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "# hi");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "Content-Type"), "text/markdown");
  EXPECT_FALSE(header(r, "Set-Cookie"));
  expect_guarded(r);
  auto reqs = cp_.http_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/workspace/raw/s/docs/a.md?ws=w1");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k != "Host") names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-VT-Client"}));
  EXPECT_EQ(test::find_header(reqs[0].headers, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(test::find_header(reqs[0].headers, "X-VT-Client"), "1");
}

TEST_F(VtwsProxy, UpstreamErrorsPassThroughAndFailuresAreTexts) {
  cp_.on_http("/api/v1/workspace/raw/s/missing",
              test::HttpReply(404, R"({"detail":"nope"})", {{"Content-Type", "application/json"}}));
  cp_.on_http("/api/v1/workspace/raw/s/bare", test::HttpReply(200, "raw"));
  cp_.on_http("/api/v1/workspace/raw/s/slow", test::HttpReply(200, "late", {}, 2000ms));
  auto nf = get("vtws://localhost/t/s/-/missing");
  EXPECT_EQ(nf.head.status, 404);
  EXPECT_EQ(nf.body, R"({"detail":"nope"})");
  EXPECT_EQ(header(nf, "Content-Type"), "application/json");
  EXPECT_EQ(header(nf, "Cache-Control"), "no-store");
  expect_guarded(nf);

  auto bare = get("vtws://localhost/t/s/-/bare");
  EXPECT_EQ(bare.head.status, 200);
  EXPECT_FALSE(header(bare, "Content-Type"));

  auto slow = get("vtws://localhost/t/s/-/slow", 200ms);
  EXPECT_EQ(slow.head.status, 502);
  EXPECT_TRUE(slow.body.starts_with("proxy: ")) << slow.body;
  EXPECT_EQ(header(slow, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(slow, "Cache-Control"), "no-store");
  expect_guarded(slow);

  std::size_t before = cp_.http_requests().size();
  for (std::string bad :
       {std::string("vtws://localhost/t\r\nX: 1/s/-/a"), std::string("vtws://localhost/t\0x/s/-/a", 26),
        std::string("vtws://localhost/t\x01/s/-/a")}) {
    auto r = get(bad);
    EXPECT_EQ(r.head.status, 502);
    EXPECT_TRUE(r.body.starts_with("proxy: ")) << r.body;
  }
  auto dots = get("vtws://localhost/t/s/-/%2E%2E/etc");
  EXPECT_EQ(dots.head.status, 400);
  EXPECT_EQ(dots.body, "bad vtws path: t/s/-/%2E%2E/etc");
  expect_guarded(dots);
  EXPECT_EQ(cp_.http_requests().size(), before);
}

TEST_F(VtwsProxy, BodiesStreamPastTheWholeBodyLimitAndStallsAreCutAtTheTimeLimit) {
  // Larger than any body the whole-body client holds.
  std::string big(net::kMaxResponseBytes + (std::size_t{1} << 20), '\0');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  cp_.on_http("/api/v1/workspace/raw/s/big.bin",
              test::HttpReply(200, big, {{"Content-Type", "application/octet-stream"}}));
  test::HttpReply stalled(200, std::string(5000, 'x'), {{"Content-Type", "text/plain"}});
  stalled.stall_after = 1000;
  cp_.on_http("/api/v1/workspace/raw/s/stalled.txt", stalled);

  shell::ShellContext ctx;
  // The time limit covers the whole transfer: tens of MiB on a loaded
  // sanitizer build take longer than the everyday build's limit allows, and
  // this part is about the size (the stall below has its own short limit).
  WorkspaceSchemeOptions options{cp_.http_base(), std::chrono::minutes(5), {}};
  test::HeadlessApp app(std::move(ctx), [&](shell::Builder& b) {
    b.register_uri_scheme(std::string(kWorkspaceScheme), workspace_scheme_handler(options));
    b.setup(test::open_main_window());
  });
  ASSERT_TRUE(test::wait_main_window(app));
  const std::string base = app.handle().scheme_base("vtws");

  auto r = app.backend().fetch("main", base + "t/s/-/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.cut);
  EXPECT_GT(r.chunks, 1u);
  EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " of " << big.size() << " bytes";
  EXPECT_EQ(test::find_header(r.headers, "Content-Type"), "application/octet-stream");

  // The headers came in time, the rest never does: the page sees the body cut.
  auto s = get("vtws://localhost/t/s/-/stalled.txt", 300ms);
  EXPECT_EQ(s.head.status, 200);
  EXPECT_TRUE(s.cut);
  EXPECT_EQ(s.body, std::string(1000, 'x'));
  EXPECT_TRUE(cp_.wait_http_replies_cut(1));
}

TEST_F(VtwsProxy, ServedThroughTheShellOffTheMainThread) {
  cp_.on_http("/api/v1/workspace/raw/s/a.md", test::HttpReply(200, "A", {{"Content-Type", "text/plain"}}));
  cp_.on_http("/api/v1/workspace/raw/s/untyped", test::HttpReply(200, "U", {{"Content-Type", ""}}));
  shell::ShellContext ctx;
  std::string origin = cp_.http_base();
  test::HeadlessApp app(std::move(ctx), [&](shell::Builder& b) {
    b.register_uri_scheme(std::string(kWorkspaceScheme), workspace_scheme_handler({origin, 5000ms, {}}));
    b.setup(test::open_main_window());
  });
  ASSERT_TRUE(test::wait_main_window(app));
  auto r = app.backend().fetch("main", app.handle().scheme_base("vtws") + "t/s/-/a.md");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "A");
  // An empty upstream type reaches the page as no type at all.
  auto u = app.backend().fetch("main", app.handle().scheme_base("vtws") + "t/s/-/untyped");
  EXPECT_EQ(u.body, "U");
  EXPECT_FALSE(test::find_header(u.headers, "Content-Type"));
}

}  // namespace
}  // namespace vt::link
