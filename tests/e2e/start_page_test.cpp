// The real client assembly with the GTK backend: the embedded start page
// loads on the local origin, shows what a real get_status reply says, its
// login form reaches the control plane through the real web view, and its
// self-check and repair views show the real client's report.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/gtk/gtk_backend.hpp"
#include "src/app/run.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

shell::AppHandle g_app;
test::FakeControlPlane* g_cp = nullptr;

Result<shell::Json> eval(const std::string& body) {
  auto p = std::make_shared<std::promise<Result<shell::Json>>>();
  auto f = p->get_future();
  g_app.run_on_main([p, body] {
    auto w = g_app.get_window("main");
    if (!w) {
      p->set_value(fail("no main window"));
      return;
    }
    shell::gtk::run_script(*w, shell::gtk::ScriptWorld::Page, body,
                           [p](Result<shell::Json> r) { p->set_value(std::move(r)); });
  });
  if (f.wait_for(5s) != std::future_status::ready) return fail("script timed out");
  return f.get();
}

std::string text_of(const std::string& id) {
  auto r = eval("const e = document.getElementById('" + id + "'); return e ? e.textContent : null;");
  return r && r->is_string() ? r->get<std::string>() : std::string();
}

TEST(StartPage, StatusLineShowsTheRealStatusReply) {
  ASSERT_TRUE(test::eventually([] { return text_of("statusText") == "请输入账号密码登录"; }, 15s))
      << text_of("statusText");
  auto href = eval("return location.href");
  ASSERT_TRUE(href);
  EXPECT_EQ(*href, shell::Json("vtapp://localhost/index.html"));
}

TEST(StartPage, LoginFormReachesTheControlPlaneAndShowsTheReply) {
  ASSERT_TRUE(eval(R"(
    document.getElementById('accountInput').value = 'alice';
    document.getElementById('passwordInput').value = 'pw';
    document.getElementById('loginBtn').click();
    return true;)"));
  ASSERT_TRUE(test::eventually([] { return text_of("loginErr") == "登录失败（401）：账号或密码错误"; }, 15s))
      << text_of("loginErr");
  auto reqs = g_cp->http_requests();
  bool posted = false;
  for (const auto& r : reqs) posted = posted || (r.method == "POST" && r.path == "/api/v1/gateway/login");
  EXPECT_TRUE(posted);
}

TEST(StartPage, SelfCheckAndRepairViewsShowTheRealClientsReport) {
  ASSERT_TRUE(
      eval("document.getElementById('toRepair').click(); document.getElementById('diagBtn').click(); return true;"));
  // This build has no sidecar beside it and no exec host runs.
  ASSERT_TRUE(test::eventually([] { return text_of("repairSum") == "自检完成：发现 2 项需处理"; }, 15s))
      << text_of("repairSum");
  const std::string items = text_of("repairItems");
  EXPECT_NE(items.find("本地运行组件缺失"), std::string::npos) << items;
  EXPECT_NE(items.find("本地执行宿主未在运行"), std::string::npos) << items;

  ASSERT_TRUE(eval("document.getElementById('fixAllBtn').click(); return true;"));
  ASSERT_TRUE(test::eventually(
      [] { return text_of("repairMsg").find("重启失败：sidecar 未初始化") != std::string::npos; }, 15s))
      << text_of("repairMsg");
  ASSERT_TRUE(eval("document.getElementById('backBtn').click(); return true;"));
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vt::test::TempHome home;
  vt::test::FakeControlPlane cp;
  vt::g_cp = &cp;
  cp.on_http("/api/health", vt::test::HttpReply(503));
  cp.on_http("/api/v1/gateway/login", vt::test::HttpReply(401, R"({"detail":"账号或密码错误"})"));
  // A loopback control plane without a saved token: the page stays local.
  vt::test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                       "{\n  \"ws_url\": \"" + cp.ws_url() +
                           "\",\n  \"token\": \"\",\n  \"refresh_token\": \"\",\n"
                           "  \"workspace_path\": \"\",\n  \"page_roots\": {},\n  \"variant\": \"\"\n}");
  // This program links the GTK backend itself: it drives its windows.
  vt::app::ClientHooks hooks;
  hooks.gtk_backend = [] { return vt::shell::gtk::make_backend(); };
  vt::shell::App app = vt::app::start_client(vt::app::BackendKind::Gtk, hooks);
  vt::g_app = app.handle();
  int result = 1;
  std::thread tests;
  app.run([&](const vt::shell::AppHandle& a, vt::shell::RunEvent ev) {
    if (ev == vt::shell::RunEvent::Ready) {
      tests = std::thread([&result, a] {
        result = RUN_ALL_TESTS();
        a.exit(0);
      });
    }
  });
  if (tests.joinable()) tests.join();
  std::error_code ec;
  std::filesystem::remove_all(home.path(), ec);
  std::fflush(stdout);
  // Runtime threads are never joined: end without static teardown.
  ::_exit(result);
}
