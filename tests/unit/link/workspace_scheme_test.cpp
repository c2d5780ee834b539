// The vtws proxy: path table, refused forms, upstream headers and replies.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "src/link/workspace_scheme.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"

namespace vt::app {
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
      {"vtws://localhost/t/s/w|1/a|b^c{d}.md", "https://o/api/v1/workspace/raw/s/a%7Cb%5Ec%7Bd%7D.md?ws=w%7C1", nullptr},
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

class VtwsProxy : public ::testing::Test {
 protected:
  shell::SchemeResponse get(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
    WorkspaceSchemeOptions o{cp_.http_base(), timeout, {}};
    return Runtime::global().block_on(handle_workspace_scheme(shell::SchemeRequest{"POST", url, {{"Cookie", "c"}}, "main"}, o));
  }
  test::FakeControlPlane cp_;
};

TEST_F(VtwsProxy, SendsExactlyTheTwoHeadersAndPassesTheReplyOn) {
  cp_.on_http("/api/v1/workspace/raw/s/docs/a.md",
              test::HttpReply(200, "# hi", {{"Content-Type", "text/markdown"}, {"Set-Cookie", "x=1"}}));
  auto r = get("vtws://localhost/tok-1/s/w1/docs/a.md?cache=no");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# hi");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "Content-Type"), "text/markdown");
  EXPECT_FALSE(header(r, "Set-Cookie"));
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
  cp_.on_http("/api/v1/workspace/raw/s/missing", test::HttpReply(404, R"({"detail":"nope"})",
                                                                  {{"Content-Type", "application/json"}}));
  cp_.on_http("/api/v1/workspace/raw/s/bare", test::HttpReply(200, "raw"));
  cp_.on_http("/api/v1/workspace/raw/s/slow", test::HttpReply(200, "late", {}, 2000ms));
  auto nf = get("vtws://localhost/t/s/-/missing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"detail":"nope"})");
  EXPECT_EQ(header(nf, "Content-Type"), "application/json");
  EXPECT_EQ(header(nf, "Cache-Control"), "no-store");

  auto bare = get("vtws://localhost/t/s/-/bare");
  EXPECT_EQ(bare.status, 200);
  EXPECT_FALSE(header(bare, "Content-Type"));

  auto slow = get("vtws://localhost/t/s/-/slow", 200ms);
  EXPECT_EQ(slow.status, 502);
  EXPECT_TRUE(slow.body.starts_with("proxy: ")) << slow.body;
  EXPECT_EQ(header(slow, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(slow, "Cache-Control"), "no-store");

  std::size_t before = cp_.http_requests().size();
  for (std::string bad : {std::string("vtws://localhost/t\r\nX: 1/s/-/a"), std::string("vtws://localhost/t\0x/s/-/a", 26),
                          std::string("vtws://localhost/t\x01/s/-/a")}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("proxy: ")) << r.body;
  }
  auto dots = get("vtws://localhost/t/s/-/%2E%2E/etc");
  EXPECT_EQ(dots.status, 400);
  EXPECT_EQ(dots.body, "bad vtws path: t/s/-/%2E%2E/etc");
  EXPECT_EQ(cp_.http_requests().size(), before);
}

TEST_F(VtwsProxy, ServedThroughTheShellOffTheMainThread) {
  cp_.on_http("/api/v1/workspace/raw/s/a.md", test::HttpReply(200, "A", {{"Content-Type", "text/plain"}}));
  shell::ShellContext ctx;
  std::string origin = cp_.http_base();
  test::HeadlessApp app(std::move(ctx), [&](shell::Builder& b) {
    b.register_uri_scheme(std::string(kWorkspaceScheme), workspace_scheme_handler({origin, 5000ms, {}}));
    b.setup([](const shell::AppHandle& a) -> Status {
      shell::WindowSpec desc;
      desc.label = "main";
      desc.url = "index.html";
      if (auto w = a.create_window(desc); !w) return fail(w.error());
      return {};
    });
  });
  auto r = app.backend().fetch("main", app.handle().scheme_base("vtws") + "t/s/-/a.md");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "A");
}

}  // namespace
}  // namespace vt::app
