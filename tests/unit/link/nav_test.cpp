// Health probe, loopback fallback, CloudStatus and navigation.
#include "src/link/nav.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "src/client/config.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link {
namespace {

using namespace std::chrono_literals;

TEST(HttpBase, FromConfiguredUrls) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"wss://H/ws", "https://H"},
      {"ws://127.0.0.1:8080/ws/", "http://127.0.0.1:8080"},
      {"https://H/x/", "https://H/x"},
      {"  wss://h:1  ", "https://h:1"},
      {"ftp://h/", ""},
      {"", ""},
      {"http://h///", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::http_base_from_ws(c.in), c.out) << c.in;
}

Status probe(const std::string& base) { return Runtime::global().block_on(probe_health(base, 300ms)); }

TEST(ProbeHealth, ClassifiesOutcomes) {
  test::FakeControlPlane fake;
  fake.on_http("/api/health", std::vector<test::HttpReply>{test::HttpReply(204), test::HttpReply(299, "x"),
                                                           test::HttpReply(500), test::HttpReply(204, "", {}, 1500ms)});
  EXPECT_TRUE(probe(fake.http_base()));
  EXPECT_TRUE(probe(fake.http_base() + "//"));
  EXPECT_EQ(probe(fake.http_base()).error(), "HTTP 500");
  EXPECT_EQ(probe(fake.http_base()).error(), "连接超时（网络不通或被防火墙拦截？）");
  auto reqs = fake.http_requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/health");
  // A port nobody listens on.
  EXPECT_EQ(probe("http://127.0.0.1:9").error(), "连接被拒绝（该地址上没有服务在运行？）");
}

class CheckAndNavigate : public ::testing::Test {
 protected:
  void SetUp() override { start(NavTiming{}); }
  void start(NavTiming timing) {
    app_.reset();
    test::LogCapture::get();
    shell::ShellContext ctx;
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [timing](shell::Builder& b) {
      b.manage(std::make_shared<NavTiming>(timing));
      b.setup([](const shell::AppHandle& app) -> Status {
        // A second window keeps the loop alive when a test closes "main".
        for (const char* label : {"main", "aux"}) {
          shell::WindowSpec desc;
          desc.label = label;
          desc.url = "index.html";
          if (auto w = app.create_window(desc); !w) return fail(w.error());
        }
        return {};
      });
    });
  }
  void run(const std::string& base) {
    Runtime::global().block_on(check_and_navigate(app_->handle(), base, "tok123"));
    app_->backend().run_sync([] {});
  }
  std::vector<std::string> history() {
    std::vector<std::string> h;
    app_->backend().run_sync([&] {
      auto w = std::dynamic_pointer_cast<shell::headless::HeadlessWindow>(app_->handle().get_window("main"));
      if (w) h = w->history();
    });
    return h;
  }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(CheckAndNavigate, ReachableBaseNavigatesWithTheToken) {
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  run(cp.http_base() + "/");
  CloudStatus s = cloud_status();
  EXPECT_EQ(s.api_base, cp.http_base());
  EXPECT_TRUE(s.checked && s.reachable);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(history().back(), cp.http_base() + "/index.html?token=tok123");
  EXPECT_TRUE(test::LogCapture::get().contains("[nav] 已导航到控制面页面: " + cp.http_base() + "/index.html"));
  EXPECT_FALSE(test::LogCapture::get().contains("tok123"));
}

TEST_F(CheckAndNavigate, UnreachableRemoteBaseStaysWithoutFallback) {
  start(NavTiming{0ms, 300ms, &SystemClock::instance(), "http://127.0.0.1:9"});
  // A non-loopback host that cannot resolve here fails fast; no fallback.
  run("http://unreachable.invalid");
  CloudStatus s = cloud_status();
  EXPECT_EQ(s.api_base, "http://unreachable.invalid");
  EXPECT_FALSE(s.reachable);
  EXPECT_FALSE(s.error.empty());
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CheckAndNavigate, LoopbackFallsBackToProductionAndWritesItBack) {
  test::FakeControlPlane prod;
  prod.on_http("/api/health", test::HttpReply(200));
  start(NavTiming{0ms, 1000ms, &SystemClock::instance(), prod.http_base()});
  run("http://127.0.0.1:9");
  CloudStatus s = cloud_status();
  EXPECT_EQ(s.api_base, prod.http_base());
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.error, "已自动切回生产地址（原是本机地址：http://127.0.0.1:9）");
  EXPECT_EQ(history().back(), prod.http_base() + "/index.html?token=tok123");
  EXPECT_EQ(client::client_config().lock_blocking()->ws_url, prod.http_base());
  EXPECT_NE(test::read_text(client::config_path()).find(prod.http_base()), std::string::npos);
}

TEST_F(CheckAndNavigate, LoopbackAndProductionBothDown) {
  start(NavTiming{0ms, 300ms, &SystemClock::instance(), "http://127.0.0.1:10"});
  run("http://127.0.0.1:9");
  CloudStatus s = cloud_status();
  EXPECT_EQ(s.api_base, "http://127.0.0.1:10");
  EXPECT_FALSE(s.reachable);
  EXPECT_EQ(s.error,
            "本机地址不可达（连接被拒绝（该地址上没有服务在运行？））；生产地址也不可达（连接被拒绝（该地址上没有服务在"
            "运行？））");
  EXPECT_EQ(history().size(), 1u);
}

// The page address is judged as the web view reads it: "|" in a path or "[]"
// in a query navigate; only what the web view refuses ends the navigation.
TEST_F(CheckAndNavigate, TheWebViewsReadingOfTheAddressDecides) {
  struct Case {
    std::string base, token;
    bool navigates;
  } cases[] = {
      {"http://127.0.0.1:9/cp|x", "tok123", true},
      {"https://cp.example", "a[]^b", true},
      {"https://cp example", "tok123", false},
      {"https://cp.example", "tok\n123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.token);
    test::LogCapture::get().clear();
    const auto before = history().size();
    app_->backend().run_sync([&] { navigate_main_window(app_->handle(), c.base, c.token); });
    if (c.navigates) {
      ASSERT_EQ(history().size(), before + 1);
      EXPECT_EQ(history().back(), c.base + "/index.html?token=" + c.token);
      EXPECT_TRUE(test::LogCapture::get().contains("[nav] 已导航到控制面页面: " + c.base + "/index.html"));
    } else {
      EXPECT_EQ(history().size(), before);
      EXPECT_TRUE(test::LogCapture::get().contains("[nav] URL 解析失败: "));
    }
    EXPECT_FALSE(test::LogCapture::get().contains(c.token));
  }
}

TEST_F(CheckAndNavigate, MissingWindowStillRecordsTheStatus) {
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  app_->backend().close_window("main");
  Runtime::global().block_on(check_and_navigate(app_->handle(), cp.http_base(), "t"));
  EXPECT_TRUE(cloud_status().reachable);
  EXPECT_TRUE(test::LogCapture::get().contains("[nav] 主窗口不存在，跳过导航"));
}

}  // namespace
}  // namespace vt::link
