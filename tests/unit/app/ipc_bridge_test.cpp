// Main-window hooks: navigation guard, downloads and the IPC probe.
#include "src/app/ipc_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/url.hpp"
#include "src/manifest/context.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProbeReport, UrlValuesAreCutEverythingElseCopied) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"phase":"t1","url":"https://h/index.html?token=abc#f","mode":"builtin"})",
       R"({"phase":"t1","url":"https://h/index.html","mode":"builtin"})"},
      {R"({"url":"a?b","x":{"url":"c#d"}})", R"({"url":"a","x":{"url":"c"}})"},
      {R"({"url" : "kept?as-is"})", R"({"url" : "kept?as-is"})"},
      {R"({"url":"?tok)", R"({"url":")"},
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_probe_urls(c.in), c.out) << c.in;
}

TEST(DownloadDestination, NamesStayInsideTheFolderAndNeverOverwrite) {
  test::TempHome home;
  fs::path dl = home.path() / "Downloads";
  fs::create_directories(dl);
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/files/report%20v1.pdf", "report%20v1.pdf"},
      {"https://h/files/", "download"},
      {"https://h", "download"},
      {"https://h/a/..", "download"},
      {"https://h/a/.", "download"},
      {"https://h/x.tar.gz?sig=1", "x.tar.gz"},
      {"https://h/files/report[1].pdf", "report[1].pdf"},
      {"https://h/a|b^c.txt?x[]=1", "a|b^c.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_destination(c.url, dl), dl / c.name) << c.url;

  test::write_text(dl / "a.pdf", "1");
  test::write_text(dl / "a (1).pdf", "2");
  EXPECT_EQ(download_destination("https://h/a.pdf", dl), dl / "a (2).pdf");
  test::write_text(dl / "download", "3");
  EXPECT_EQ(download_destination("https://h/", dl), dl / "download (1)");
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogCapture::get();
    shell::ShellContext ctx;
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder&) {});
  }
  bool nav(const std::string& url) { return on_navigation(app_->handle(), url); }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& c : app_->backend().scripted().calls()) {
      if (c.what == "open_url") out.push_back(c.arg);
    }
    return out;
  }
  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(Guard, KeepsOwnPagesAndHandsOutsidePagesToTheBrowser) {
  const std::string host(manifest::kProductionHost);
  struct Case {
    std::string url;
    bool inside;
  } cases[] = {
      {"vtapp://localhost/index.html", true},
      {"about:blank", true},
      {"https://" + host + "/index.html?token=t", true},
      {"https://app." + host + "/x", true},
      {"https://evil" + host + "/", false},
      {"https://" + host + ".evil.net/", false},
      {"https://www.example.org/page?q=1#f", false},
      // Loopback servers other than the configured control plane stay out.
      {"http://localhost:1420/", false},
      {"http://127.0.0.1:8000/x", false},
      {"http://[::1]:3000/", false},
      // Addresses as the web view gives them: raw characters RFC 3986 forbids.
      {"https://www.example.org/?a[]=1", false},
      {"https://www.example.org/a|b", false},
      {"https://www.example.org/?q=a^b", false},
      {"HTTPS://WWW.EXAMPLE.ORG/ok", false},
      {"https://" + host + "/p?a[]=1&q={x}|y^z", true},
      {"HTTPS://" + host + "/Upper", true},
      // User information, a trailing dot and an encoded host are not ours.
      {"https://user@" + host + "/", false},
      {"https://" + host + "./", false},
      {"https://%63" + host.substr(1) + "/", true},  // the browser decodes it to our host
      {"https://[2001:db8::1]/", false},
      // An http(s) address that does not parse never loads inside.
      {"https://www.example.org/a b", false},
      {"https://ex ample.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nav(c.url), c.inside) << c.url;
  auto o = opened();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o.front(), "https://evil" + host + "/");
  EXPECT_TRUE(test::LogCapture::get().contains("[nav] 外部页面已交给系统浏览器: https://www.example.org/page"));
  EXPECT_FALSE(test::LogCapture::get().contains("q=1"));
}

TEST_F(Guard, LoopbackPagesStayInDevelopmentMode) {
  test::ScopedEnv dev("VT_DEV", "1");
  EXPECT_TRUE(nav("http://localhost:1420/"));
  EXPECT_TRUE(nav("http://[::1]:3000/"));
}

TEST_F(Guard, FailedHandOverKeepsThePageWhereItWas) {
  app_->backend().scripted().set_open_failure("no handler");
  EXPECT_FALSE(nav("https://www.example.org/"));
  EXPECT_FALSE(nav("http://localhost:4444/evil.html?token=t"));
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Warn, "[nav] 系统浏览器打开失败(https://www.example.org/): no handler —— 已拦截，窗口保持原页面"));
  EXPECT_FALSE(test::LogCapture::get().contains("token=t"));
}

// The opener parses strictly; what the guard hands it must pass that parser,
// as the guard read the address.
TEST_F(Guard, TheBrowserGetsTheAddressAsTheGuardParsedIt) {
  struct Case {
    const char* url;
    const char* handed;
  } cases[] = {
      {"https://www.example.org/?a[]=1", "https://www.example.org/?a%5B%5D=1"},
      {"https://www.example.org/a|b", "https://www.example.org/a%7Cb"},
      {"https://www.example.org/p?q=a^b#f{1}", "https://www.example.org/p?q=a%5Eb#f%7B1%7D"},
      {"HTTPS://WWW.EXAMPLE.ORG:443/ok", "https://www.example.org/ok"},
      {"https://user:pw@www.example.org/in", "https://www.example.org/in"},
  };
  for (const auto& c : cases) {
    const std::size_t before = opened().size();
    EXPECT_FALSE(nav(c.url)) << c.url;
    auto o = opened();
    ASSERT_EQ(o.size(), before + 1) << c.url;
    EXPECT_EQ(o.back(), c.handed) << c.url;
    EXPECT_TRUE(parse_url(o.back())) << o.back();
  }
}

// An opener's error that quotes the address reaches the log with the
// address in its loggable form only.
TEST_F(Guard, AFailureRecordNeverQuotesTheAddress) {
  const std::string url = "https://www.example.org/cb?token=TOK-X9&a[]=1#frag-TOK-X9";
  app_->backend().scripted().set_open_failure("cannot open " + url +
                                              " nor https://www.example.org/cb?token=TOK-X9&a%5B%5D=1#frag-TOK-X9");
  EXPECT_FALSE(nav(url));
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Warn,
      "[nav] 系统浏览器打开失败(https://www.example.org/cb): cannot open https://www.example.org/cb nor "
      "https://www.example.org/cb —— 已拦截，窗口保持原页面"));
  EXPECT_FALSE(test::LogCapture::get().contains("TOK-X9"));
}

TEST(ProbeCheck, CountsReportsOfTheTenSecondsAfterALoad) {
  auto& logs = test::LogCapture::get();
  ManualClock clock;
  auto probe = std::make_shared<IpcProbe>();
  probe->timing = ProbeTiming{10s, &clock};
  test::HeadlessApp app(shell::ShellContext{}, [probe](shell::Builder& b) { b.manage(probe); });
  auto load = [&](const std::string& url) {
    // Two notifications of one load start two checks.
    on_page_load(app.handle(), url);
    on_page_load(app.handle(), url);
    ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 2; }, 10s));
  };
  auto settle = [&](const std::string& needle) {
    (void)test::eventually([&] { return logs.count(needle) >= 2; }, 10s);
  };

  load("https://h/p?token=x");
  on_ipc_probe_report(*probe, R"({"phase":"t1","url":"https://h/p?token=x"})");
  clock.advance(10s);
  settle("[ipc-probe] ✅ https://h/p");
  EXPECT_EQ(logs.count("[ipc-probe] ✅ https://h/p —— 10s 内收到 1 次上报"), 2u);
  EXPECT_EQ(logs.count("[nav] 页面加载: https://h/p"), 2u);
  EXPECT_FALSE(logs.contains("token=x"));

  load("https://h/silent");
  clock.advance(9s);
  on_ipc_probe_report(*probe, "{}");  // inside the window: counts
  clock.advance(1s);
  settle("[ipc-probe] ✅ https://h/silent");
  EXPECT_EQ(logs.count("[ipc-probe] ✅ https://h/silent"), 2u);

  load("https://h/none");
  clock.advance(10s);
  settle("[ipc-probe] ⚠️ https://h/none");
  EXPECT_EQ(logs.count("[ipc-probe] ⚠️ https://h/none —— 10s 内**未收到**任何上报 ⇒ 该页 IPC "
                       "不可用。排查顺序："),
            2u);
}

}  // namespace
}  // namespace vt::app
