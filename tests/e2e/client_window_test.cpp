// The real client with its GTK window on a private display: the local start
// page's IPC works, a control-plane page on loopback gets exactly the calls
// the access list allows, outside links go to the system browser (clicked
// new-window links too) and a download lands in the Downloads folder under a
// free name; the page's file writes stay inside their scope while a folder
// is swapped for a link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/folder_swapper.hpp"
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

bool browser_opened(const test::FakeBrowser& browser, const std::string& url) {
  for (const auto& o : browser.opened()) {
    if (o == url) return true;
  }
  return false;
}

bool reported(const test::FakeControlPlane& cp, const std::string& prefix) {
  for (const auto& r : reports(cp)) {
    if (r.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The control plane of a page driven by steps: its health, the page,
// "/next" naming no step yet and "/report".
void serve_page(test::FakeControlPlane& cp, const char* page) {
  cp.on_http("/api/health", test::HttpReply(204));
  cp.on_http("/index.html", test::HttpReply(200, page, {{"Content-Type", "text/html; charset=utf-8"}}));
  cp.on_http("/next", test::HttpReply(200, "", {{"Content-Type", "text/plain"}}));
  cp.on_http("/report", test::HttpReply(204));
}

// Names the step the page runs next.
void next_step(test::FakeControlPlane& cp, const char* name) {
  cp.on_http("/next", test::HttpReply(200, name, {{"Content-Type", "text/plain"}}));
}

// A click in the middle of the client's window, as the user makes it.
void click_window() {
  int rc = std::system("xdotool search --sync --onlyvisible --name . mousemove --window %1 200 200 click 1");
  ASSERT_EQ(rc, 0) << "xdotool failed";
}

// What the page reported, in order: where a page that stalled stopped.
std::string reports_text(const test::FakeControlPlane& cp) {
  std::string out = "reports:";
  for (const auto& r : reports(cp)) out += " " + r;
  return out + "\n";
}

// The page asked for exactly `target`.
bool requested(const test::FakeControlPlane& cp, const std::string& target) {
  for (const auto& r : cp.http_requests()) {
    if (r.target == target) return true;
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

// The web engine binds sockets beneath the runtime folder, and a socket path
// has room for 107 bytes: at the longest folder that leaves room the window
// starts; one byte longer, the client ends its start itself and says what
// to do, before the engine could die without a word.
TEST(ClientWindow, ARuntimeFolderTooLongForTheWebEnginesSocketsEndsTheStartWithWhatToDo) {
  struct Case {
    std::size_t length;
    const char* trailing;  // the engine joins its names past these
  } cases[] = {{79, ""}, {79, "/"}, {79, "//"}, {80, ""}};
  for (const auto& c : cases) {
    test::TempHome home;
    std::string folder = (home.path() / "run-").string();
    ASSERT_LT(folder.size(), c.length);
    folder += std::string(c.length - folder.size(), 'r');
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    auto env = test::window_client_env(home.path());
    env["XDG_RUNTIME_DIR"] = folder + c.trailing;
    test::ClientProcess p(VT_CLIENT_BINARY, {}, env);
    auto log = [&] { return test::client_log(home.path()); };
    if (c.length == 79) {
      ASSERT_TRUE(test::eventually([&] { return has(log(), "[ipc-probe] ✅ vtapp://localhost/index.html"); }, 40s))
          << log();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(15s), 0);
      continue;
    }
    EXPECT_EQ(p.wait(40s), 1) << log();
    EXPECT_TRUE(
        has(log(),
            "[runtime] 运行时目录过长（80 字节，上限 79 字节）：" + folder +
                "。网页引擎无法在其中建立套接字，窗口无法启动。请把 XDG_RUNTIME_DIR 设为更短的目录（例如 /run/user/"))
        << log();
  }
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
  // The user's: the page's load has had its one address (the form's).
  bounce: function () {
    var d = document.createElement('div');
    d.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh';
    d.onclick = function () { location.href = '/bounce'; };
    document.body.appendChild(d);
    requestAnimationFrame(function () { requestAnimationFrame(function () { fetch('/report?ready-bounce'); }); });
  },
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
  serve_page(cp, kStepsPage);
  cp.on_http("/bounce", test::HttpReply(302, "", {{"Location", f + "/landing?t=1"}}));
  // The page's address carries the foreign server's base after the token.
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&foreign=" + f);
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };
  auto opened = [&](const std::string& url) { return browser_opened(browser, url); };
  auto step = [&](const char* name) { next_step(cp, name); };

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
  ASSERT_TRUE(test::eventually([&] { return requested(cp, "/report?ready-bounce"); }, 20s)) << log();
  bool bounced_out = false;
  for (int attempt = 0; attempt < 5 && !bounced_out; ++attempt) {
    click_window();
    bounced_out = test::eventually([&] { return opened(f + "/landing?t=1"); }, 5s);
  }
  ASSERT_TRUE(bounced_out) << log();
  // Neither the form's post nor the redirect's hop was sent.
  EXPECT_TRUE(foreign.http_requests().empty())
      << foreign.http_requests().front().method << " " << foreign.http_requests().front().target;
  step("frame");
  ASSERT_TRUE(test::eventually([&] { return opened(f + "/file.bin"); }, 20s)) << log();
  step("alive");
  EXPECT_TRUE(test::eventually([&] { return requested(cp, "/report?alive"); }, 20s)) << "the page did not stay";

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

// What a user's click on the page asks for, one element covering the whole
// view at a time (named by the control plane, as above), reported ready once
// it has been laid out.
constexpr const char* kClicksPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>clicks</title>
<body style="margin:0">
<script>
var foreign = new URLSearchParams(location.search).get('foreign');
var cover = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;margin:0;border:0;';
var make = {
  link: function () {
    var a = document.createElement('a');
    a.href = foreign + '/link?x=1'; a.target = '_blank'; a.textContent = 'link'; a.style.cssText = cover;
    return a;
  },
  form: function () {
    var f = document.createElement('form');
    f.action = foreign + '/form'; f.method = 'GET'; f.target = '_blank';
    var i = document.createElement('input');
    i.type = 'hidden'; i.name = 'q'; i.value = '2';
    var b = document.createElement('button');
    b.type = 'submit'; b.textContent = 'form'; b.style.cssText = cover;
    f.appendChild(i); f.appendChild(b);
    return f;
  },
  open: function () {
    var d = document.createElement('div');
    d.textContent = 'open'; d.style.cssText = cover;
    d.onclick = function () { window.open(foreign + '/open?y=3'); };
    return d;
  },
  burst: function () {
    var d = document.createElement('div');
    d.textContent = 'burst'; d.style.cssText = cover;
    d.onclick = function () { for (var i = 0; i < 50; ++i) window.open(foreign + '/burst?i=' + i); };
    return d;
  },
  mixed: function () {
    var a = document.createElement('a');
    a.href = foreign + '/mixed-link'; a.textContent = 'mixed'; a.style.cssText = cover;
    a.onclick = function () { window.open(foreign + '/mixed-open'); };
    return a;
  },
  frameburst: function () {
    var f = document.createElement('iframe');
    f.src = foreign + '/burst.html'; f.style.cssText = cover;
    return f;
  },
  alive: function () { return document.createElement('p'); }
};
var shown = '';
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (name) {
    if (!make[name] || name === shown) return;
    shown = name;
    var shown_now = make[name]();
    var ready = function () {
      requestAnimationFrame(function () {
        requestAnimationFrame(function () { fetch('/report?ready-' + name); });
      });
    };
    // A frame is ready once its own page has loaded.
    if (shown_now.tagName === 'IFRAME') shown_now.onload = ready;
    document.body.replaceChildren(shown_now);
    if (shown_now.tagName !== 'IFRAME') ready();
  });
}, 100);
</script></body></html>)HTML";

// A click on an outside target=_blank link, on a target=_blank form's
// button and on an element whose handler calls window.open: the system
// browser gets each address, the log names it without its query, no
// window opens, the page stays and the foreign server hears nothing.
TEST(ClientWindow, TheUsersClicksOnNewWindowLinksGoToTheSystemBrowser) {
  test::TempHome home;
  test::FakeBrowser browser(home.path());
  test::FakeControlPlane foreign;
  const std::string f = foreign.http_base();

  test::FakeControlPlane cp;
  serve_page(cp, kClicksPage);
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&foreign=" + f);
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };
  auto opened = [&](const std::string& url) { return browser_opened(browser, url); };

  struct Case {
    const char* step;
    std::string url;
    std::string logged;
  };
  const Case cases[] = {
      {"link", f + "/link?x=1", f + "/link"},
      {"form", f + "/form?q=2", f + "/form"},
      {"open", f + "/open?y=3", f + "/open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    next_step(cp, c.step);
    ASSERT_TRUE(test::eventually([&] { return requested(cp, std::string("/report?ready-") + c.step); }, 40s)) << log();
    // A click that lands before the element is painted is the user's
    // again: the browser's record is what the test waits for.
    bool got = false;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
      click_window();
      got = test::eventually([&] { return opened(c.url); }, 5s);
    }
    ASSERT_TRUE(got) << testing::PrintToString(browser.opened()) << log();
    EXPECT_TRUE(test::eventually([&] { return has(log(), "[nav] 外部页面已交给系统浏览器: " + c.logged + "\n"); }, 5s))
        << log();
  }
  next_step(cp, "alive");
  EXPECT_TRUE(test::eventually([&] { return requested(cp, "/report?ready-alive"); }, 20s)) << "the page did not stay";
  EXPECT_TRUE(foreign.http_requests().empty()) << foreign.http_requests().front().target;
  EXPECT_FALSE(has(log(), "tok-e2e"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

// An outside frame's page: one click asks for fifty windows.
constexpr const char* kBurstFrame = R"HTML(<!doctype html>
<meta charset="utf-8"><title>burst frame</title>
<body style="margin:0">
<div style="position:fixed;left:0;top:0;width:100vw;height:100vh">frame burst</div>
<script>
document.body.onclick = function () {
  for (var i = 0; i < 50; ++i) window.open(location.origin + '/frame-burst?i=' + i);
};
</script></body></html>)HTML";

// One click whose handler calls window.open fifty times, in the page and
// in an outside frame of it, and a click on an outside link whose handler
// opens a window too: the system browser gets the first address only, the
// rest are dropped with one log line; the user's next click still opens
// its own.
TEST(ClientWindow, OneClickHandsOneAddressToTheSystemBrowser) {
  test::TempHome home;
  test::FakeBrowser browser(home.path());
  test::FakeControlPlane foreign;
  foreign.on_http("/burst.html", test::HttpReply(200, kBurstFrame, {{"Content-Type", "text/html; charset=utf-8"}}));
  const std::string f = foreign.http_base();

  test::FakeControlPlane cp;
  serve_page(cp, kClicksPage);
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&foreign=" + f);
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };
  const std::string dropped = "the page asked for more than one address in one user action; only the first counts";
  auto count = [](const std::vector<std::string>& all, const std::string& prefix) {
    return std::count_if(all.begin(), all.end(), [&](const std::string& u) { return u.starts_with(prefix); });
  };
  auto drops = [&] {
    std::string t = log();
    std::size_t n = 0;
    for (std::size_t at = t.find(dropped); at != std::string::npos; at = t.find(dropped, at + 1)) ++n;
    return n;
  };

  struct Case {
    const char* step;
    std::string prefix;  // what every address the click asks for starts with
    std::string first;   // the one the browser gets
    const char* after;   // the next click's step, one not shown before
    std::string after_url;
  };
  const Case cases[] = {
      {"burst", f + "/burst?i=", f + "/burst?i=0", "open", f + "/open?y=3"},
      {"frameburst", f + "/frame-burst?i=", f + "/frame-burst?i=0", "link", f + "/link?x=1"},
      // The handler's window comes before the link's own navigation.
      {"mixed", f + "/mixed-", f + "/mixed-open", "form", f + "/form?q=2"},
  };
  std::size_t bursts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    for (const auto& [step, target] : {std::pair{c.step, c.first}, std::pair{c.after, c.after_url}}) {
      next_step(cp, step);
      ASSERT_TRUE(test::eventually([&] { return requested(cp, std::string("/report?ready-") + step); }, 40s)) << log();
      // A click that lands before the element is painted is the user's
      // again; one that was taken shows in the browser's record or as a
      // dropped burst, long before the next.
      bool got = false;
      for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        click_window();
        got = test::eventually([&] { return browser_opened(browser, target) || drops() > bursts; }, 20s);
      }
      ASSERT_TRUE(got) << testing::PrintToString(browser.opened()) << log();
      ASSERT_TRUE(test::eventually([&] { return browser_opened(browser, target); }, 20s)) << log();
    }
    ++bursts;
    // The next click's address was handed after every one of the burst's.
    auto opened = browser.opened();
    EXPECT_EQ(count(opened, c.prefix), 1) << testing::PrintToString(opened);
    EXPECT_TRUE(test::eventually([&] { return drops() == bursts; }, 5s)) << log();
  }
  EXPECT_EQ(drops(), bursts);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

// A page that asks for outside addresses again and again: on its own
// load, from timers a click set, from an outside frame that moves the whole
// window, and from a handler of a held key. Each run reports its end after
// a page call, which the client takes after every hop asked for before it.
constexpr const char* kAgainPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>again</title>
<body style="margin:0">
<script>
var foreign = new URLSearchParams(location.search).get('foreign');
var cover = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;margin:0;border:0;';
// A report the page's own cancelled hop took down with it is sent again.
function report(s, tries) {
  tries = tries || 0;
  fetch('/report?' + s).catch(function () { if (tries < 50) setTimeout(function () { report(s, tries + 1); }, 100); });
}
function settled(s) {
  setTimeout(function () {
    report('settling-' + s);
    window.__vtIpc.invoke('vt_workspace_scheme_base').then(
      function () { report(s); }, function () { report(s); });
  }, 0);
}
var n = 0;
var loop = setInterval(function () {
  location.href = foreign + '/loop?i=' + n;
  if (++n === 20) { clearInterval(loop); settled('loop-done'); }
}, 100);
var make = {
  timers: function () {
    var d = document.createElement('div');
    d.textContent = 'timers'; d.style.cssText = cover;
    d.onclick = function () {
      for (var i = 0; i < 10; ++i) {
        (function (i) { setTimeout(function () { location.href = foreign + '/timer?i=' + i; }, i * 50); })(i);
      }
      setTimeout(function () { settled('timers-done'); }, 800);
    };
    return d;
  },
  frame: function () {
    var f = document.createElement('iframe');
    f.src = foreign + '/top.html'; f.style.cssText = cover;
    return f;
  },
  key: function () {
    var d = document.createElement('div');
    d.textContent = 'key'; d.style.cssText = cover;
    var repeats = 0;
    document.onkeydown = function (e) {
      window.open(foreign + '/key?r=' + e.repeat);
      if (e.repeat && ++repeats === 5) settled('key-repeats');
    };
    return d;
  },
  alive: function () { return document.createElement('p'); }
};
var shown = '';
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (name) {
    if (!make[name] || name === shown) return;
    shown = name;
    var now = make[name]();
    var ready = function () {
      requestAnimationFrame(function () { requestAnimationFrame(function () { report('ready-' + name); }); });
    };
    if (now.tagName === 'IFRAME') now.onload = ready;
    document.body.replaceChildren(now);
    if (now.tagName !== 'IFRAME') ready();
  });
}, 100);
</script></body></html>)HTML";

// The outside frame: a click in it starts moving the whole window away,
// every 150 ms, twenty times.
constexpr const char* kTopFrame = R"HTML(<!doctype html>
<meta charset="utf-8"><title>top frame</title>
<body style="margin:0">
<div style="position:fixed;left:0;top:0;width:100vw;height:100vh">top frame</div>
<script>
document.body.onclick = function () {
  var n = 0;
  var t = setInterval(function () {
    top.location = location.origin + '/top?i=' + n;
    if (++n === 20) { clearInterval(t); fetch('/frame-done'); }
  }, 150);
};
</script></body></html>)HTML";

// The page asks the client for an outside address twenty times on its own,
// ten times from one click's timers, twenty times from an outside frame
// after one click in it, and once for each repeat of a held key: the
// system browser gets one address for the page's load and one for each
// user action, and each surplus is dropped with one log line.
TEST(ClientWindow, AnOutsideAddressReachesTheBrowserOncePerUserAction) {
  test::TempHome home;
  test::FakeBrowser browser(home.path());
  test::FakeControlPlane foreign;
  foreign.on_http("/top.html", test::HttpReply(200, kTopFrame, {{"Content-Type", "text/html; charset=utf-8"}}));
  foreign.on_http("/frame-done", test::HttpReply(204));
  const std::string f = foreign.http_base();

  test::FakeControlPlane cp;
  serve_page(cp, kAgainPage);
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&foreign=" + f);
  test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
  auto log = [&] { return test::client_log(home.path()); };
  auto lines = [&](const std::string& text) {
    std::string t = log();
    std::size_t n = 0;
    for (std::size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  };
  // Handed out, as the client logs it the moment it does.
  auto handed = [&](const std::string& path) { return lines("[nav] 外部页面已交给系统浏览器: " + f + path + "\n"); };
  auto ready = [&](const char* step) {
    next_step(cp, step);
    return test::eventually([&] { return requested(cp, std::string("/report?ready-") + step); }, 40s);
  };
  // A click that lands before the element is painted is the user's again:
  // the run's start is what the test waits for.
  auto click_until = [&](const std::function<bool()>& started) {
    bool got = false;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
      click_window();
      got = test::eventually(started, 5s);
    }
    return got;
  };

  ASSERT_TRUE(test::eventually([&] { return requested(cp, "/report?loop-done"); }, 40s)) << reports_text(cp) << log();
  EXPECT_EQ(handed("/loop"), 1u) << log();
  EXPECT_EQ(lines("without a user action; only its load's first counts"), 1u) << log();

  ASSERT_TRUE(ready("timers")) << log();
  ASSERT_TRUE(click_until([&] { return handed("/timer") > 0; })) << log();
  ASSERT_TRUE(test::eventually([&] { return requested(cp, "/report?timers-done"); }, 20s)) << log();
  EXPECT_EQ(handed("/timer"), 1u) << log();

  ASSERT_TRUE(ready("frame")) << log();
  ASSERT_TRUE(click_until([&] { return handed("/top") > 0; })) << log();
  auto frame_done = [&] {
    for (const auto& r : foreign.http_requests()) {
      if (r.path == "/frame-done") return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(frame_done, 20s)) << log();
  // The page's next step reaches the client after every hop of the frame's.
  ASSERT_TRUE(ready("key")) << log();
  EXPECT_EQ(handed("/top"), 1u) << log();

  // Held: the presses the key repeats after the first are not the user's
  // new actions.
  ASSERT_EQ(std::system("xdotool search --sync --onlyvisible --name . windowfocus --sync %1 keydown Return"), 0);
  bool repeated = test::eventually([&] { return requested(cp, "/report?key-repeats"); }, 20s);
  ASSERT_EQ(std::system("xdotool keyup Return"), 0);
  ASSERT_TRUE(repeated) << log();
  EXPECT_EQ(handed("/key"), 1u) << log();

  ASSERT_TRUE(ready("alive")) << log();
  for (const auto& r : foreign.http_requests()) {
    EXPECT_TRUE(r.path == "/top.html" || r.path == "/frame-done") << r.target;
  }

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
}

// The page writes file after file into Downloads/real while the test
// exchanges that folder with a link to a folder outside every scope.
constexpr const char* kWritesPage = R"HTML(<!doctype html>
<meta charset="utf-8"><title>writes</title>
<body>
<script>
var dir = new URLSearchParams(location.search).get('dir');
window.addEventListener('load', async function () {
  var ok = 0;
  for (var i = 0; i < 300; ++i) {
    try {
      await window.__vtIpc.invoke('fs.write_file', { path: dir + '/w' + i + '.txt', data: 'page' });
      ++ok;
    } catch (e) {}
  }
  fetch('/report?writes-' + ok);
});
</script></body></html>)HTML";

TEST(ClientWindow, APagesWritesIntoAFolderSwappedForALinkStayInsideTheScope) {
  test::TempHome home;
  const fs::path real = home.path() / "Downloads" / "real";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(real);
  fs::create_directories(outside);

  test::FakeControlPlane cp;
  serve_page(cp, kWritesPage);
  test::write_client_config(home.path(), cp.ws_url(), "tok-e2e&dir=" + real.string());
  std::string done;
  {
    test::FolderSwapper swapper(real, outside);
    test::ClientProcess p(VT_CLIENT_BINARY, {}, test::window_client_env(home.path()));
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& r : reports(cp)) {
            if (r.starts_with("writes-")) done = r;
          }
          return !done.empty();
        },
        60s))
        << test::client_log(home.path());
    EXPECT_GT(swapper.swaps(), 0u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0);
  }
  // Some were written inside: the page did reach the command.
  EXPECT_NE(done, "writes-0");
  for (const auto& e : fs::directory_iterator(outside)) ADD_FAILURE() << "written outside: " << e.path();
}

}  // namespace
}  // namespace vt
