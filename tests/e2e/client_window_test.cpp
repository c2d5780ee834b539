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
  const std::string ok = "[ipc-probe] ✅ vtapp://localhost/index.html";
  // By value: the fake's own thread may still ask while the test ends.
  auto count_ok = [ok, dir = home.path()] {
    std::string t = test::client_log(dir);
    std::size_t n = 0;
    for (std::size_t at = t.find(ok); at != std::string::npos; at = t.find(ok, at + 1)) ++n;
    return n;
  };
  // The health answer waits until both load notifications of the start page have reported (at most
  // 2.8 s, inside the probe's 3 s), so the window leaves the start page only after its first load.
  test::HttpReply health(204, "", {}, 2800ms);
  health.release_when = [count_ok] { return count_ok() >= 2; };
  cp.on_http("/api/health", health);
  cp.on_http("/index.html", test::HttpReply(200, kPage, {{"Content-Type", "text/html; charset=utf-8"}}));
  cp.on_http("/report", test::HttpReply(204));
  cp.on_http("/files/report.pdf", test::HttpReply(200, "%PDF-1.4 test",
                                                  {{"Content-Type", "application/pdf"},
                                                   {"Content-Disposition", "attachment; filename=report.pdf"}}));
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e");
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };

  // The control-plane page: refused and allowed calls through the real view.
  auto seen = [&] {
    std::string all;
    for (const auto& r : cp.http_requests()) all += r.method + " " + r.target + "\n";
    return all;
  };
  ASSERT_TRUE(test::eventually([&] { return reported(cp, "status%3A") && reported(cp, "base"); }, 40s))
      << seen() << log();
  EXPECT_TRUE(reported(cp, "status%3ACommand%20get_status%20not%20allowed%20by%20ACL"))
      << testing::PrintToString(reports(cp));
  EXPECT_TRUE(reported(cp, "base%3Avtws%3A%2F%2Flocalhost%2F")) << testing::PrintToString(reports(cp));

  // The download gets a free name; the outside link goes to the browser.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(downloads / "report (1).pdf"); }, 20s)) << log();
  EXPECT_EQ(test::read_text(downloads / "report.pdf"), "older");
  ASSERT_TRUE(test::eventually([&] { return !browser.opened().empty(); }, 20s)) << log();
  EXPECT_EQ(browser.opened().front(), "https://www.example.org/outside?q=secret");
  // The browser may record the URL before the client has written its line.
  EXPECT_TRUE(test::eventually(
      [&] { return has(log(), "[nav] 外部页面已交给系统浏览器: https://www.example.org/outside"); }, 5s));

  // Both load notifications of the start page see a report.
  EXPECT_TRUE(test::eventually([&] { return count_ok() >= 2; }, 20s)) << log();
  std::string text = log();
  EXPECT_FALSE(has(text, "tok-e2e"));
  EXPECT_FALSE(has(text, "q=secret"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

// A step the page runs when the control plane names it (it asks every
// 100 ms), so that each one starts after the test saw the last one end.
constexpr const char* kStepsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>control plane</title></head>
<body><p>steps</p>
<script>
var foreign = new URLSearchParams(location.search).get('foreign');
var done = {};
var steps = {
  form: function () {
    var f = document.createElement('form');
    f.method = 'POST';
    f.action = foreign + '/form?x=1';
    var i = document.createElement('input');
    i.name = 'secret'; i.value = 'S3CRET-FORM';
    f.appendChild(i);
    document.body.appendChild(f);
    f.submit();
  },
  bounce: function () { location.href = '/bounce'; },
  frame: function () {
    var fr = document.createElement('iframe');
    fr.src = foreign + '/file.bin';
    document.body.appendChild(fr);
  },
  alive: function () { fetch('/report?alive'); }
};
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (name) {
    if (steps[name] && !done[name]) { done[name] = true; steps[name](); }
  });
}, 100);
</script></body></html>)HTML";

// A page of the control plane sends the window to a foreign server by a
// form, by a redirect of the control plane and by a frame's attachment:
// the foreign server never hears from the window (the frame's own request
// excepted), the system browser gets each address, nothing is saved and
// the page stays.
TEST(ClientWindow, TheGuardStopsEachHopToAForeignServerBeforeItsRequest) {
  test::TempHome home;
  test::FakeBrowser browser(home.path());
  const fs::path downloads = home.path() / "Downloads";
  fs::create_directories(downloads);

  test::FakeControlPlane foreign;
  foreign.on_http("/form", test::HttpReply(200, "got it", {{"Content-Type", "text/html"}}));
  foreign.on_http("/landing", test::HttpReply(200, "landed", {{"Content-Type", "text/html"}}));
  foreign.on_http("/file.bin", test::HttpReply(200, "foreign file",
                                               {{"Content-Type", "application/octet-stream"},
                                                {"Content-Disposition", "attachment; filename=file.bin"}}));
  const std::string f = foreign.http_base();

  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  cp.on_http("/index.html", test::HttpReply(200, kStepsPage, {{"Content-Type", "text/html; charset=utf-8"}}));
  cp.on_http("/bounce", test::HttpReply(302, "", {{"Location", f + "/landing?t=1"}}));
  cp.on_http("/next", test::HttpReply(200, "", {{"Content-Type", "text/plain"}}));
  cp.on_http("/report", test::HttpReply(204));
  // The page's address carries the foreign server's base after the token.
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&foreign=" + f);
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };
  auto opened = [&](const std::string& url) {
    for (const auto& o : browser.opened()) {
      if (o == url) return true;
    }
    return false;
  };
  auto step = [&](const char* name) {
    cp.on_http("/next", test::HttpReply(200, name, {{"Content-Type", "text/plain"}}));
  };

  auto asked = [&] {
    for (const auto& r : cp.http_requests()) {
      if (r.path == "/next") return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(asked, 40s)) << log();

  step("form");
  ASSERT_TRUE(test::eventually([&] { return opened(f + "/form?x=1"); }, 20s)) << log();
  step("bounce");
  ASSERT_TRUE(test::eventually([&] { return opened(f + "/landing?t=1"); }, 20s)) << log();
  // Neither the form's post nor the redirect's hop was sent.
  EXPECT_TRUE(foreign.http_requests().empty())
      << foreign.http_requests().front().method << " " << foreign.http_requests().front().target;
  step("frame");
  ASSERT_TRUE(test::eventually([&] { return opened(f + "/file.bin"); }, 20s)) << log();
  step("alive");
  auto alive = [&] {
    for (const auto& r : cp.http_requests()) {
      if (r.target == "/report?alive") return true;
    }
    return false;
  };
  EXPECT_TRUE(test::eventually(alive, 20s)) << "the page did not stay";

  // Only the frame's own request reached the foreign server.
  for (const auto& r : foreign.http_requests()) {
    EXPECT_EQ(r.method + " " + r.target, "GET /file.bin");
    EXPECT_FALSE(has(r.body, "S3CRET"));
  }
  bool bounced = false;
  for (const auto& r : cp.http_requests()) bounced = bounced || r.path == "/bounce";
  EXPECT_TRUE(bounced);
  EXPECT_FALSE(fs::exists(downloads / "file.bin"));
  EXPECT_TRUE(fs::is_empty(downloads));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

}  // namespace
}  // namespace vt
