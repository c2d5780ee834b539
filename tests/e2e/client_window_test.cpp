// The real client with its GTK window on a private display: the local start
// page's IPC works, a control-plane page on loopback gets exactly the calls
// the access list allows, outside links go to the system browser and a
// download lands in the Downloads folder under a free name.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>control plane</title></head>
<body><p>control plane page</p>
<script>
function report(s) { fetch('/report?' + encodeURIComponent(s)); }
window.addEventListener('load', function () {
  report('loaded:' + typeof window.__vtIpc);
  window.__vtIpc.invoke('get_status').then(
    function () { report('status:resolved'); }, function (e) { report('status:' + e); });
  window.__vtIpc.invoke('vt_workspace_scheme_base').then(
    function (v) { report('base:' + v); }, function (e) { report('base-error:' + e); });
  setTimeout(function () {
    var a = document.createElement('a');
    a.href = '/files/report.pdf';
    a.download = 'report.pdf';
    document.body.appendChild(a);
    a.click();
  }, 300);
  setTimeout(function () { location.href = 'https://www.example.org/outside?q=secret'; }, 1500);
});
</script></body></html>)HTML";

std::vector<std::string> reports(const test::FakeControlPlane& cp) {
  std::vector<std::string> out;
  for (const auto& r : cp.http_requests()) {
    if (r.path == "/report") out.push_back(r.target.substr(r.target.find('?') + 1));
  }
  return out;
}

bool reported(const test::FakeControlPlane& cp, const std::string& prefix) {
  for (const auto& r : reports(cp)) {
    if (r.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ClientWindow, StartPageProbeControlPlanePageLinksAndDownloads) {
  test::TempHome home;
  test::FakeBrowser browser(home.path());
  fs::path downloads = home.path() / "Downloads";
  test::write_text(downloads / "report.pdf", "older");

  test::FakeControlPlane cp;
  // A slow health answer (within the probe's 3 s) keeps the window on the start page long enough for
  // its first load to commit even on a loaded machine.
  cp.on_http("/api/health", test::HttpReply(204, "", {}, 1500ms));
  cp.on_http("/index.html", test::HttpReply(200, kPage, {{"Content-Type", "text/html; charset=utf-8"}}));
  cp.on_http("/report", test::HttpReply(204));
  cp.on_http("/files/report.pdf",
             test::HttpReply(200, "%PDF-1.4 test", {{"Content-Type", "application/pdf"},
                                                    {"Content-Disposition", "attachment; filename=report.pdf"}}));
  test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() + "\",\n  \"token\": \"tok-e2e\",\n"
                   "  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n  \"page_roots\": {},\n"
                   "  \"variant\": \"\"\n}");

  auto env = test::client_env(home.path());
  env["NO_AT_BRIDGE"] = "1";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  test::ClientProcess p(VT_CLIENT_BINARY, {}, env);
  auto log = [&] { return test::client_log(home.path()); };

  // The control-plane page: refused and allowed calls through the real view.
  auto seen = [&] {
    std::string all;
    for (const auto& r : cp.http_requests()) all += r.method + " " + r.target + "\n";
    return all;
  };
  ASSERT_TRUE(test::eventually([&] { return reported(cp, "status%3A") && reported(cp, "base"); }, 40s))
      << seen() << log();
  EXPECT_TRUE(reported(cp, "status%3ACommand%20get_status%20not%20allowed%20by%20ACL")) << testing::PrintToString(reports(cp));
  EXPECT_TRUE(reported(cp, "base%3Avtws%3A%2F%2Flocalhost%2F")) << testing::PrintToString(reports(cp));

  // The download gets a free name; the outside link goes to the browser.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(downloads / "report (1).pdf"); }, 20s)) << log();
  EXPECT_EQ(test::read_text(downloads / "report.pdf"), "older");
  ASSERT_TRUE(test::eventually([&] { return !browser.opened().empty(); }, 20s)) << log();
  EXPECT_EQ(browser.opened().front(), "https://www.example.org/outside?q=secret");
  // The browser may record the URL before the client has written its line.
  EXPECT_TRUE(test::eventually([&] { return has(log(), "[nav] 外部页面已交给系统浏览器: https://www.example.org/outside"); }, 5s));

  // Both load notifications of the start page see a report within ten seconds.
  const std::string ok = "[ipc-probe] ✅ vtapp://localhost/index.html";
  auto count_ok = [&] {
    std::string t = log();
    std::size_t n = 0;
    for (std::size_t at = t.find(ok); at != std::string::npos; at = t.find(ok, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return count_ok() >= 2; }, 20s)) << log();
  std::string text = log();
  EXPECT_FALSE(has(text, "tok-e2e"));
  EXPECT_FALSE(has(text, "q=secret"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

}  // namespace
}  // namespace vt
