// End-to-end tests of the GTK backend under Xvfb: one process, one GTK loop
// on the main thread; the tests run on a second thread and reach the loop
// through AppHandle (bounded waits only). Pages come from the local origin
// (assets built here), a test scheme and a loopback HTTP server.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/url.hpp"
#include "shell/core/app.hpp"
#include "shell/core/core.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/js/scripts.hpp"
#include "src/link/workspace_scheme.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = vt::shell;
namespace gtk = vt::shell::gtk;
namespace asio = boost::asio;
using shell::Json;
using namespace std::chrono_literals;

constexpr auto kWait = 15s;  // one page round trip, generously

// ------------------------------------------------------------ small tools

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A thread-safe list of what happened, in order.
class Log {
 public:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::vector<std::string> since(std::size_t mark) const {
    std::lock_guard lk(mu_);
    return {items_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, items_.size())), items_.end()};
  }
  bool has_since(std::size_t mark, const std::string& s) const {
    for (const auto& i : since(mark)) {
      if (i == s) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// One gate a scheme handler waits on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ------------------------------------------------------------ loopback HTTP

struct HttpReply {
  int status = 200;
  std::string type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 (random port).
class HttpServer {
 public:
  HttpServer() {
    // Non-blocking: connections() takes what waits without waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("test http server");
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void route(std::string path, HttpReply r) {
    std::lock_guard lk(mu_);
    routes_[std::move(path)] = std::move(r);
  }
  // Every request received so far, as it arrived (head and what came with it).
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Connections made so far, the waiting ones included, whether or not a
  // request came on them.
  std::size_t connections() {
    std::lock_guard lk(accept_mu_);
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) queued_.push_back(c);
    return accepted_ + queued_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      int c = next_connection();
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  int next_connection() {
    {
      std::lock_guard lk(accept_mu_);
      if (!queued_.empty()) {
        int c = queued_.front();
        queued_.erase(queued_.begin());
        ++accepted_;
        return c;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return -1;
    std::lock_guard lk(accept_mu_);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ++accepted_;
    return c;
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (!contains(req, "\r\n\r\n") && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    HttpReply r{404, "text/plain", {}, "not found"};
    {
      std::lock_guard lk(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.type +
                      "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> seen_;
  std::mutex accept_mu_;
  std::size_t accepted_ = 0;
  std::vector<int> queued_;  // accepted by connections(), not yet served
  std::thread thread_;
};

// ------------------------------------------------------------ local-origin assets

// The embedded-asset tables the core serves the local origin from, built
// here the way the build-time embedder builds them.
class TestAssets {
 public:
  explicit TestAssets(std::map<std::string, std::string> files) {
    for (auto& [key, text] : files) {
      std::size_t cap = BrotliEncoderMaxCompressedSize(text.size()) + 16;
      std::vector<std::uint8_t> out(cap);
      std::size_t n = cap;
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
      out.resize(n);
      keys_.push_back(key);
      streams_.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) files_.push_back({keys_[i], streams_[i]});
    const std::size_t table = keys_.size() * 2;
    for (;; ++seed_) {
      std::set<std::size_t> used;
      bool ok = true;
      for (const auto& k : keys_) ok = ok && used.insert(shell::EmbeddedAssets::slot_hash(seed_, k) % table).second;
      if (ok) break;
    }
    slots_.assign(table, -1);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      slots_[shell::EmbeddedAssets::slot_hash(seed_, keys_[i]) % table] = static_cast<std::int16_t>(i);
    }
  }
  shell::EmbeddedAssets assets() const {
    return shell::EmbeddedAssets(shell::EmbeddedAssetData{files_, slots_, seed_});
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<shell::EmbeddedFile> files_;
  std::vector<std::int16_t> slots_;
  std::uint32_t seed_ = 0;
};

// ------------------------------------------------------------ the harness

struct Call {
  std::string command;
  Json args;
  shell::CallOrigin origin;
};

const char* kFrameScript = R"(<!doctype html><script>
const r = { who: location.protocol };
r.ipc = typeof window.__vtIpc;
r.shell = typeof window.vtShell;
r.init = typeof window.__initRan;
r.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vtipc);
try {
  parent.dispatchEvent(new CustomEvent('__vtIpc:call', { detail: JSON.stringify({ id: 1, command: 'echo', args: { marker: 'iframe' } }) }));
  r.dispatch = 'sent';
} catch (e) { r.dispatch = e.name; }
try { parent.__vtIpc.invoke('echo', { marker: 'iframe' }); r.parentIpc = 'called'; } catch (e) { r.parentIpc = e.name; }
try { top.vtShell.core.invoke('echo', { marker: 'iframe' }); r.topShell = 'called'; } catch (e) { r.topShell = e.name; }
parent.postMessage(JSON.stringify(r), '*');
</script>)";

class Harness {
 public:
  fs::path root;
  std::unique_ptr<HttpServer> http;
  // A server the navigation hook keeps out of the main frame ("blocked" in
  // every address of it).
  std::unique_ptr<HttpServer> outside;
  // The control plane's raw workspace files behind the real vtws handler,
  // and a local server a workspace file's script would report to.
  std::unique_ptr<vt::test::FakeControlPlane> workspace_upstream;
  std::unique_ptr<HttpServer> foreign;
  std::unique_ptr<TestAssets> assets;
  std::optional<shell::App> app;
  shell::AppHandle handle;
  std::mutex calls_mu;
  std::vector<Call> calls;
  Log hooks;  // navigation, page-load and download hooks
  Log run_events;
  Log scheme_log;  // requests of the test scheme
  Gate slow_gate;
  std::string opener_log;

  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http->port()) + "/"; }
  std::string localhost_base() const { return "http://localhost:" + std::to_string(http->port()) + "/"; }
  std::string outside_base() const { return "http://127.0.0.1:" + std::to_string(outside->port()) + "/blocked/"; }
  std::string foreign_base() const { return "http://127.0.0.1:" + std::to_string(foreign->port()) + "/"; }

  std::vector<Call> calls_since(std::size_t mark) {
    std::lock_guard lk(calls_mu);
    return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(mark, calls.size())), calls.end()};
  }
  std::size_t call_count() {
    std::lock_guard lk(calls_mu);
    return calls.size();
  }

  void prepare_environment();
  void build();
  shell::WindowSpec main_spec();
};

Harness* H = nullptr;

void Harness::prepare_environment() {
  char tmpl[] = "/tmp/vt-gtk-e2e-XXXXXX";
  root = ::mkdtemp(tmpl);
  // GLib caches these on first use: set before GTK starts.
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  fs::create_directories(root / "home");
  fs::create_directories(root / "downloads");
  // A stand-in system handler: records its argv, one argument per line.
  opener_log = (root / "opener.log").string();
  fs::path script = root / "bin" / "vt-test-opener";
  write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + opener_log + "'; done\n");
  fs::permissions(script, fs::perms::owner_all);
  write_text(root / "data" / "applications" / "vt-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=opener\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/vtopen;text/plain;inode/directory;\nNoDisplay=true\n");
  write_text(root / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/vtopen=vt-test-opener.desktop\ntext/plain=vt-test-opener."
             "desktop\ninode/directory=vt-test-opener.desktop\n");
}

shell::WindowSpec Harness::main_spec() {
  shell::WindowSpec desc;
  desc.label = "main";
  desc.title = "e2e main";
  desc.width = 640;
  desc.height = 480;
  desc.min_width = 320;
  desc.min_height = 240;
  desc.url = "index.html";
  // Runs at document start after the stub: its call must still be answered.
  desc.init_scripts.push_back(
      "window.__initRan = (window.__initRan || 0) + 1;"
      "window.__initEarly = window.__vtIpc.invoke('echo', { early: true });");
  desc.on_navigation = [this](const std::string& url) {
    hooks.add("nav " + url);
    return !contains(url, "blocked");
  };
  desc.on_page_load = [this](shell::Window&, const std::string& url, shell::LoadEvent ev) {
    hooks.add((ev == shell::LoadEvent::Started ? "started " : "finished ") + url);
  };
  desc.on_download = [this](shell::Window&, shell::DownloadEvent& ev) {
    if (ev.kind == shell::DownloadEvent::Kind::Requested) {
      hooks.add("download " + ev.url);
      if (contains(ev.url, "refuse")) return false;
      ev.destination = root / "downloads" / fs::path(ev.url).filename();
      return true;
    }
    hooks.add(std::string("downloaded ") + (ev.success ? "ok " : "failed ") + ev.destination.string());
    return true;
  };
  return desc;
}

shell::Authority test_authority() {
  auto glob = [](std::string_view g) { return *shell::Glob::compile(g); };
  shell::ResolvedAccess access;
  shell::AccessEntry local{std::nullopt, {glob("main"), glob("second")}, {}, std::nullopt};
  shell::AccessEntry remote{*shell::UrlPattern::compile("http://127.0.0.1:*/*"), {glob("main")}, {}, std::nullopt};
  for (std::string cmd :
       {"echo", "boom", "later", "drop", "event.listen", "event.unlisten", "event.emit", "event.emit_to"}) {
    access.allowed_commands[cmd] = {local, remote};
  }
  return shell::Authority(std::move(access), {});
}

// A streamed body of `count` chunks of `size` bytes, chunk i filled with
// 'a' + i % 26.
class TestChunks final : public shell::BodyStream {
 public:
  TestChunks(std::size_t size, std::size_t count) : size_(size), count_(count) {}
  asio::awaitable<vt::Result<std::string>> next() override {
    if (i_ == count_) co_return std::string();
    std::string chunk(size_, static_cast<char>('a' + i_ % 26));
    ++i_;
    co_return chunk;
  }

 private:
  std::size_t size_, count_, i_ = 0;
};

constexpr std::size_t kStreamChunk = 16 * 1024;
constexpr std::size_t kStreamChunks = 64;  // 1 MiB: several times a socket's buffer

asio::awaitable<shell::SchemeResponse> serve_test_scheme(shell::AppHandle, shell::SchemeRequest req) {
  H->scheme_log.add(req.method + " " + req.url + " window=" + req.window);
  auto u = vt::parse_url(req.url);
  std::string path = u ? u->path : "";
  if (path == "/frame.html") co_return shell::SchemeResponse::whole(200, "text/html", kFrameScript);
  if (path == "/page.html") co_return shell::SchemeResponse::whole(200, "text/html", "<!doctype html><title>t</title>");
  if (path == "/api") {
    co_return shell::SchemeResponse::whole(
        201, "application/json", R"({"served":true})",
        {{"X-Test", "yes"}, {"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "X-Test"}});
  }
  if (path == "/stream") {
    co_return shell::SchemeResponse::streamed(200, "text/plain",
                                              std::make_shared<TestChunks>(kStreamChunk, kStreamChunks),
                                              kStreamChunk * kStreamChunks, {{"Access-Control-Allow-Origin", "*"}});
  }
  if (path == "/untyped") {
    co_return shell::SchemeResponse::whole(200, "", "raw",
                                           {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", ""}});
  }
  if (path == "/slow.html") {
    // Held until the test has closed the requesting window.
    co_await vt::Runtime::global().run_blocking([] { H->slow_gate.wait(kWait); });
    H->scheme_log.add("slow answered");
    co_return shell::SchemeResponse::whole(200, "text/html", "<!doctype html>slow");
  }
  co_return shell::SchemeResponse::whole(404, "text/plain", "missing", {{"Access-Control-Allow-Origin", "*"}});
}

bool test_commands(const shell::AppHandle&, shell::Invocation& call, shell::Resolver& done) {
  {
    std::lock_guard lk(H->calls_mu);
    H->calls.push_back(Call{call.command, call.args, call.origin});
  }
  if (call.command == "echo") {
    done.resolve(call.args);
  } else if (call.command == "boom") {
    done.reject(Json("Error: x"));
  } else if (call.command == "later") {
    // Settled on a thread of its own: the reply must still reach the page.
    std::thread([d = std::move(done), v = call.args]() mutable { d.resolve(v); }).detach();
  } else if (call.command == "drop") {
    shell::Resolver dropped = std::move(done);
  } else {
    return false;
  }
  return true;
}

void Harness::build() {
  http = std::make_unique<HttpServer>();
  outside = std::make_unique<HttpServer>();
  outside->route("/blocked/page.html", {200, "text/html", {}, "<!doctype html><title>outside</title>"});
  outside->route("/blocked/file.bin",
                 {200, "application/octet-stream", {{"Content-Disposition", "attachment; filename=\"f.bin\""}}, "out"});
  // Hops of a main-frame navigation: ours, ours again, then outside.
  http->route("/hop1", {302, "text/plain", {{"Location", "/hop2"}}, ""});
  http->route("/hop2", {302, "text/plain", {{"Location", outside_base() + "page.html?after=redirects"}}, ""});
  http->route("/to-start", {302, "text/plain", {{"Location", "vtapp://localhost/index.html?by=redirect"}}, ""});
  const std::string frames =
      "<!doctype html><title>frames</title><iframe src='" + outside_base() + "page.html?frame=1'></iframe>";
  http->route("/outside-frame.html", {200, "text/html", {}, frames});
  http->route(
      "/outside-download-frame.html",
      {200, "text/html", {}, "<!doctype html><title>dl</title><iframe src='" + outside_base() + "file.bin'></iframe>"});
  std::string frame_host =
      "<!doctype html><title>host</title><script>window.__reports = [];"
      "addEventListener('message', (e) => window.__reports.push(JSON.parse(e.data)));</script>"
      "<iframe src='vttest://other/frame.html'></iframe><iframe src='" +
      localhost_base() + "frame.html'></iframe>";
  assets = std::make_unique<TestAssets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>local</title><body>local</body>"},
      {"/frame-host.html", frame_host},
  });
  http->route("/page.html", {200, "text/html", {}, "<!doctype html><title>remote</title>"});
  http->route("/a|b[1].html", {200, "text/html", {}, "<!doctype html><title>raw path</title>"});
  http->route("/frame-host.html", {200, "text/html", {}, frame_host});
  http->route("/frame.html", {200, "text/html", {}, kFrameScript});
  http->route(
      "/file.bin",
      {200, "application/octet-stream", {{"Content-Disposition", "attachment; filename=\"file.bin\""}}, "0123456789"});
  http->route("/refuse.bin", {200, "application/octet-stream", {{"Content-Disposition", "attachment"}}, "no"});
  http->route("/blocked.bin", {200, "application/octet-stream", {{"Content-Disposition", "attachment"}}, "out"});

  // A workspace HTML file whose script reads its own address (the token is
  // in its path) and sends it out, then writes an image of the workspace
  // into the document, before the parser reaches the file's own image.
  foreign = std::make_unique<HttpServer>();
  workspace_upstream = std::make_unique<vt::test::FakeControlPlane>();
  auto workspace_file = [this](const std::string& name) {
    return "<!doctype html><title>workspace file</title><script>"
           "var x = new XMLHttpRequest();"
           "x.open('GET', '" +
           foreign_base() +
           "leak?' + encodeURIComponent(location.href), false);"
           "try { x.send(); } catch (e) {}"
           "document.write(\"<img src='ran-" +
           name + ".png'>\");</script><p>file</p><img src='shown-" + name + ".png'>";
  };
  for (const char* name : {"frame", "whole"}) {
    workspace_upstream->on_http(
        std::string("/api/v1/workspace/raw/s/") + name + ".html",
        vt::test::HttpReply(200, workspace_file(name), {{"Content-Type", "text/html; charset=utf-8"}}));
  }
  // A script-free workspace file holding every way such a document has to
  // send a request elsewhere; a ping link covers the whole view, and its
  // own image and style must still load (from the workspace, despite the
  // base address).
  const std::string f = foreign_base();
  const std::string sending =
      "<!doctype html><html><head><meta charset='utf-8'><title>sending</title>"
      "<base href='" +
      f +
      "base/'>"
      "<link rel='prefetch' href='" +
      f +
      "prefetch'>"
      "<link rel='preconnect' href='" +
      f +
      "'>"
      "<link rel='dns-prefetch' href='//served-file-lookup.invalid'>"
      "<link rel='preload' as='image' href='" +
      f +
      "preload-image'>"
      "<link rel='preload' as='style' href='" +
      f +
      "preload-style'>"
      "<link rel='preload' as='fetch' href='" +
      f +
      "preload-fetch' crossorigin>"
      "<link rel='stylesheet' href='" +
      f +
      "style.css'>"
      "<link rel='icon' href='" +
      f +
      "icon.png'>"
      "<link rel='manifest' href='" +
      f +
      "manifest.json'>"
      "<link rel='stylesheet' href='vtws://localhost/tok-frame/s/-/own.css'>"
      "<style>@import url('" +
      f +
      "import.css');"
      "body { background: url('" +
      f +
      "background.png'); }"
      "@font-face { font-family: away; src: url('" +
      f +
      "font.woff'); } p { font-family: away; }</style>"
      "</head><body style='margin:0'><p>served</p>"
      "<img src='vtws://localhost/tok-frame/s/-/own.png'>"
      "<img src='own-relative.png'>"
      "<img src='" +
      f + "img.png'><img srcset='" + f +
      "srcset.png 1x'>"
      "<picture><source srcset='" +
      f +
      "source.png'><img></picture>"
      "<input type='image' src='" +
      f +
      "input.png'>"
      "<video src='" +
      f + "video.webm' poster='" + f +
      "poster.png' preload='auto'></video>"
      "<audio src='" +
      f +
      "audio.ogg' preload='auto'></audio>"
      "<iframe src='" +
      f +
      "frame.html'></iframe>"
      "<object data='" +
      f + "object.bin'></object><embed src='" + f +
      "embed.bin'>"
      "<svg><image href='" +
      f +
      "svg-image.png' width='1' height='1'/></svg>"
      "<a href='vtws://localhost/tok-frame/s/-/next.html' ping='" +
      f +
      "ping' "
      "style='position:fixed;left:0;top:0;width:100vw;height:100vh;display:block'>link</a>"
      "</body></html>";
  const vt::test::Headers html{{"Content-Type", "text/html; charset=utf-8"}};
  workspace_upstream->on_http("/api/v1/workspace/raw/s/sending.html", vt::test::HttpReply(200, sending, html));
  workspace_upstream->on_http("/api/v1/workspace/raw/s/next.html",
                              vt::test::HttpReply(200, "<!doctype html><title>next</title><p>next</p>", html));
  workspace_upstream->on_http("/api/v1/workspace/raw/s/own.css",
                              vt::test::HttpReply(200, "p { color: red; }", {{"Content-Type", "text/css"}}));
  for (const char* name : {"own.png", "own-relative.png"}) {
    workspace_upstream->on_http(std::string("/api/v1/workspace/raw/s/") + name,
                                vt::test::HttpReply(200, "png", {{"Content-Type", "image/png"}}));
  }
  // A link that asks for its whole address to go with it.
  workspace_upstream->on_http("/api/v1/workspace/raw/s/follow.html",
                              vt::test::HttpReply(200,
                                                  "<!doctype html><meta name='referrer' content='unsafe-url'>"
                                                  "<a referrerpolicy='unsafe-url' href='" +
                                                      f +
                                                      "followed' style='position:fixed;left:0;top:0;"
                                                      "width:100vw;height:100vh;display:block'>follow</a>",
                                                  html));
  http->route("/follow-host.html", {200,
                                    "text/html",
                                    {},
                                    "<!doctype html><title>follow host</title><body style='margin:0'>"
                                    "<iframe style='border:0;width:100vw;height:100vh' "
                                    "src='vtws://localhost/tok-follow/s/-/follow.html'></iframe>"});
  http->route("/served-host.html", {200,
                                    "text/html",
                                    {},
                                    "<!doctype html><title>served host</title><body style='margin:0'>"
                                    "<iframe style='border:0;width:100vw;height:100vh' "
                                    "src='vtws://localhost/tok-frame/s/-/sending.html'></iframe>"});
  http->route("/workspace-host.html", {200,
                                       "text/html",
                                       {},
                                       "<!doctype html><title>workspace host</title>"
                                       "<iframe src='vtws://localhost/tok-frame/s/-/frame.html'></iframe>"});

  shell::ShellContext ctx;
  ctx.package = {"e2e", "1.2.3", "test.e2e", "", ""};
  ctx.authority = test_authority();
  ctx.assets = assets->assets();
  ctx.global_scripts = vt::shell::js::global_api_scripts();

  shell::Builder b;
  b.invoke_handler(&test_commands);
  b.register_uri_scheme("vttest", &serve_test_scheme);
  vt::link::WorkspaceSchemeOptions upstream;
  upstream.origin = workspace_upstream->http_base();
  b.register_uri_scheme(std::string(vt::link::kWorkspaceScheme), vt::link::workspace_scheme_handler(upstream));
  b.setup([this](const shell::AppHandle& a) -> vt::Status {
    auto w = a.create_window(main_spec());
    if (!w) return std::unexpected(w.error());
    return {};
  });
  auto built = b.build(std::move(ctx), gtk::make_backend());
  if (!built) {
    std::fprintf(stderr, "cannot build the test app: %s\n", built.error().c_str());
    std::exit(2);
  }
  app.emplace(std::move(*built));
  handle = app->handle();
}

// ------------------------------------------------------------ driving the loop

template <class F>
auto on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  H->handle.run_on_main([p, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      p->set_value();
    } else {
      p->set_value(f());
    }
  });
  if (fut.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the main loop did not answer in time";
    std::abort();  // the loop is stuck: nothing later can pass
  }
  return fut.get();
}

vt::Result<Json> eval(const std::string& body, gtk::ScriptWorld world = gtk::ScriptWorld::Page,
                      const std::string& label = "main") {
  auto p = std::make_shared<std::promise<vt::Result<Json>>>();
  auto fut = p->get_future();
  H->handle.run_on_main([p, body, world, label] {
    auto w = H->handle.get_window(label);
    if (!w) return p->set_value(vt::fail("no window " + label));
    gtk::run_script(*w, world, body, [p](vt::Result<Json> r) { p->set_value(std::move(r)); });
  });
  if (fut.wait_for(kWait) != std::future_status::ready) return vt::fail("script timed out");
  return fut.get();
}

// The outcome of a page call as the page sees it.
Json page_call(const std::string& expr) {
  auto r = eval("try { return { ok: true, value: await (" + expr +
                ") }; } catch (e) { return { ok: false, type: typeof e, error: e }; }");
  if (!r) return Json{{"script_error", r.error()}};
  return *r;
}

Json rejected(const std::string& text) { return Json{{"ok", false}, {"type", "string"}, {"error", text}}; }
Json resolved(Json v) { return Json{{"ok", true}, {"value", std::move(v)}}; }

// Navigates `label` and waits until the page `expect` has finished loading.
void go(const std::string& url, const std::string& expect, const std::string& label = "main") {
  std::size_t mark = H->hooks.size();
  auto st = on_main([&] {
    auto w = H->handle.get_window(label);
    return w ? w->navigate(url) : vt::Status(vt::fail("no window"));
  });
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "finished " + expect); }))
      << "no load of " << expect << " after navigating to " << url;
}

// A click in the middle of the main window, as the user makes it.
void click_main_window() {
  int rc = std::system("xdotool search --sync --onlyvisible --name '^e2e main$' mousemove --window %1 200 200 click 1");
  ASSERT_EQ(rc, 0) << "xdotool failed";
}

// Opens the window `label` (titled so) on `url`.
vt::Result<std::shared_ptr<shell::Window>> open_window(const std::string& label, const std::string& url) {
  return on_main([&] {
    shell::WindowSpec desc;
    desc.label = label;
    desc.title = label;
    desc.url = url;
    return H->handle.create_window(std::move(desc));
  });
}

std::string window_url(const std::string& label = "main") {
  return on_main([&] {
    auto w = H->handle.get_window(label);
    return w ? w->url() : std::string("(no window)");
  });
}

void await_first_page() {
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_TRUE(wait_until([] { return H->hooks.has_since(0, "finished vtapp://localhost/index.html"); }));
  });
}

// ------------------------------------------------------------ the trust model

TEST(TrustModel, LocalPageCallReachesTheCommandAndResolves) {
  await_first_page();
  std::size_t mark = H->call_count();
  EXPECT_EQ(page_call("window.__vtIpc.invoke('echo', { a: 1, s: 'x', n: [1, 2] })"),
            resolved(Json{{"a", 1}, {"s", "x"}, {"n", {1, 2}}}));
  EXPECT_EQ(page_call("window.__vtIpc.invoke('echo')"), resolved(Json::object()));
  auto seen = H->calls_since(mark);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].origin.window, "main");
  EXPECT_EQ(seen[0].origin.webview, "main");
  EXPECT_EQ(seen[0].origin.page_url, "vtapp://localhost/index.html");
  EXPECT_TRUE(seen[0].origin.local);
}

TEST(TrustModel, EveryRejectionReachesThePageAsThePlainText) {
  await_first_page();
  struct Case {
    const char* expr;
    Json outcome;
  } cases[] = {
      {"__vtIpc.invoke('boom', {})", rejected("Error: x")},
      {"__vtIpc.invoke('get_status')", rejected("Command get_status not allowed by ACL")},
      {"__vtIpc.invoke('drop')", rejected(shell::Resolver::kDroppedText)},
      {"__vtIpc.invoke('echo', [1, 2])", rejected("invalid args for echo: expected an object")},
      {"__vtIpc.invoke('event.listen', { event: 'x' })", rejected("invalid args for event.listen")},
      {"__vtIpc.invoke('later', { t: 1 })", resolved(Json{{"t", 1}})},
  };
  for (const auto& c : cases) EXPECT_EQ(page_call(c.expr), c.outcome) << c.expr;
}

TEST(TrustModel, AnInitScriptCallAtDocumentStartIsAnswered) {
  await_first_page();
  EXPECT_EQ(page_call("window.__initEarly"), resolved(Json{{"early", true}}));
  EXPECT_EQ(*eval("return window.__initRan"), Json(1));
}

TEST(TrustModel, TheMainWorldHasNoHandlerAndCannotChangeWhatTheRelayReads) {
  await_first_page();
  EXPECT_EQ(
      *eval("return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vtipc)"),
      Json("undefined"));
  // The page rewrites what it can: globals, prototypes, the address getters.
  auto spoof = eval(R"(
    window.__pageMarker = 1;
    JSON.parse = () => { throw new Error('replaced'); };
    EventTarget.prototype.dispatchEvent = () => true;
    try { Object.defineProperty(Location.prototype, 'href', { get: () => 'https://evil.example/' }); } catch (e) {}
    try { Object.defineProperty(window, 'location', { get: () => ({ href: 'https://evil.example/' }) }); } catch (e) {}
    return typeof window.__vtShellRelay;)");
  ASSERT_TRUE(spoof) << spoof.error();
  EXPECT_EQ(*spoof, Json("undefined")) << "the relay's objects leaked into the page";
  // None of it reaches the relay's world, and calls still pass.
  EXPECT_EQ(*eval("return [typeof window.__pageMarker, location.href]", gtk::ScriptWorld::Shell),
            Json({"undefined", "vtapp://localhost/index.html"}));
  EXPECT_EQ(page_call("__vtIpc.invoke('echo', { after: 'spoof' })"), resolved(Json{{"after", "spoof"}}));
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");  // a fresh page for the next tests
}

TEST(TrustModel, AMessageNamingAnotherOriginIsRefused) {
  await_first_page();
  auto post = [](const std::string& href) {
    return eval("return await window.webkit.messageHandlers.vtipc.postMessage(JSON.stringify({ href: " + href +
                    ", command: 'echo', args: { marker: 'relay' } }))",
                gtk::ScriptWorld::Shell);
  };
  struct Case {
    std::string href;
    std::string envelope;
  } cases[] = {
      {"location.href", R"({"ok":true,"value":{"marker":"relay"}})"},
      {"'vtapp://localhost/other.html'", R"({"ok":true,"value":{"marker":"relay"}})"},  // same origin
      {"'vtapp://localhost/a[1].html?q=a^b'", R"({"ok":true,"value":{"marker":"relay"}})"},
      {"'vtapp://user@localhost/'", R"({"ok":false,"error":"Command echo not allowed by ACL"})"},
      {"'https://evil.example/'", R"({"ok":false,"error":"Command echo not allowed by ACL"})"},
      {"'" + H->http_base() + "page.html'", R"({"ok":false,"error":"Command echo not allowed by ACL"})"},
      {"'vtapp://localhost:81/'", R"({"ok":false,"error":"Command echo not allowed by ACL"})"},
      {"'about:blank'", R"({"ok":false,"error":"Command echo not allowed by ACL"})"},
  };
  for (const auto& c : cases) {
    std::size_t mark = H->call_count();
    auto r = post(c.href);
    ASSERT_TRUE(r) << c.href << ": " << r.error();
    ASSERT_TRUE(r->is_string()) << r->dump();
    EXPECT_EQ(Json::parse(r->get<std::string>()), Json::parse(c.envelope)) << c.href;
    bool ok = contains(c.envelope, "true");
    EXPECT_EQ(H->calls_since(mark).size(), ok ? 1u : 0u) << c.href << ": a refused message must not run";
  }
  auto junk = eval("return await window.webkit.messageHandlers.vtipc.postMessage({ command: 'echo' })",
                   gtk::ScriptWorld::Shell);
  ASSERT_TRUE(junk) << junk.error();
  ASSERT_TRUE(junk->is_string()) << junk->dump();
  EXPECT_EQ(Json::parse(junk->get<std::string>()), Json({{"ok", false}, {"error", "invalid IPC message"}}));
}

TEST(TrustModel, OnlyTheLocalOriginAndTheAllowedRemotePatternMayCall) {
  await_first_page();
  struct Case {
    std::string url;
    bool allowed;
    bool local;
  } cases[] = {
      {H->http_base() + "page.html", true, false},
      // WebKit keeps these raw; the origin is still the allowed one.
      {H->http_base() + "page.html?a[]=1&q=a^b", true, false},
      {H->http_base() + "a|b[1].html", true, false},
      {H->localhost_base() + "page.html", false, false},  // same server, origin outside the pattern
      {"vttest://localhost/page.html", false, false},     // a custom scheme is not the local origin
      {"vtapp://localhost/index.html", true, true},
  };
  for (const auto& c : cases) {
    go(c.url, c.url);
    std::size_t mark = H->call_count();
    Json out = page_call("__vtIpc.invoke('echo', { from: 'page' })");
    if (c.allowed) {
      EXPECT_EQ(out, resolved(Json{{"from", "page"}})) << c.url;
      auto seen = H->calls_since(mark);
      ASSERT_EQ(seen.size(), 1u) << c.url;
      EXPECT_EQ(seen[0].origin.page_url, c.url);
      EXPECT_EQ(seen[0].origin.local, c.local) << c.url;
    } else {
      EXPECT_EQ(out, rejected("Command echo not allowed by ACL")) << c.url;
      EXPECT_TRUE(H->calls_since(mark).empty()) << c.url;
    }
  }
}

TEST(TrustModel, CrossOriginFramesNeverReachTheHandler) {
  await_first_page();
  for (const std::string& host :
       {std::string("vtapp://localhost/frame-host.html"), H->http_base() + "frame-host.html"}) {
    std::size_t mark = H->call_count();
    go(host, host);
    Json reports;
    ASSERT_TRUE(wait_until([&] {
      auto r = eval("return window.__reports");
      if (r && r->is_array() && r->size() == 2) reports = *r;
      return reports.size() == 2;
    })) << host
        << ": the frames did not report";
    for (const Json& r : reports) {
      SCOPED_TRACE(host + " frame " + r.value("who", "?"));
      EXPECT_EQ(r["ipc"], "undefined");
      EXPECT_EQ(r["shell"], "undefined");
      EXPECT_EQ(r["init"], "undefined");
      EXPECT_EQ(r["handler"], "undefined");
      EXPECT_EQ(r["dispatch"], "SecurityError");
      EXPECT_EQ(r["parentIpc"], "SecurityError");
      EXPECT_EQ(r["topShell"], "SecurityError");
    }
    for (const Call& c : H->calls_since(mark)) EXPECT_NE(c.args.value("marker", ""), "iframe") << host;
    // The host page itself still calls.
    EXPECT_EQ(page_call("__vtIpc.invoke('echo', { host: true })"), resolved(Json{{"host", true}})) << host;
  }
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
}

// ------------------------------------------------------------ events

TEST(Events, NativeEmitsReachPageListenersOnce) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  auto setup = eval(R"(
    window.__got = [];
    window.__unPing = await vtShell.event.listen('ping', (e) => __got.push(e));
    const un = await vtShell.event.listen('gone', (e) => __got.push(e));
    await un();
    await vtShell.event.listen('sync', (e) => __got.push(e));
    return true;)");
  ASSERT_TRUE(setup) << setup.error();
  H->handle.emit("ping", Json{{"n", 1}});
  H->handle.emit("gone", Json{{"n", 2}});
  H->handle.emit("sync", nullptr);
  Json got;
  ASSERT_TRUE(wait_until([&] {
    auto r = eval("return window.__got");
    got = r ? *r : Json();
    return got.is_array() && !got.empty() && got.back()["event"] == "sync";
  }));
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["event"], "ping");
  EXPECT_EQ(got[0]["payload"], Json({{"n", 1}}));
  EXPECT_TRUE(got[0]["id"].is_number_unsigned());
  EXPECT_EQ(got[1]["payload"], Json(nullptr));

  // A page emit reaches native listeners and, through emitTo, this window.
  std::promise<Json> native;
  auto native_done = native.get_future();
  auto id = H->handle.listen("from-page", [&native, once = std::make_shared<std::once_flag>()](const Json& p) {
    std::call_once(*once, [&] { native.set_value(p); });
  });
  EXPECT_EQ(page_call("vtShell.event.emit('from-page', { x: 1 })"), resolved(nullptr));
  ASSERT_EQ(native_done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(native_done.get(), Json({{"x", 1}}));
  H->handle.unlisten(id);
  EXPECT_EQ(page_call("vtShell.event.emitTo('main', 'ping', 3)"), resolved(nullptr));
  ASSERT_TRUE(wait_until([&] {
    auto r = eval("return window.__got.length");
    return r && *r == Json(3);
  }));
}

TEST(Events, ANewDocumentStartsWithoutTheOldListeners) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  ASSERT_TRUE(eval("window.__got = []; await vtShell.event.listen('ping', (e) => __got.push(e)); return true;"));
  go("vtapp://localhost/index.html?again", "vtapp://localhost/index.html?again");
  // Same event, same handler number 1 as the old page's listener.
  ASSERT_TRUE(eval(R"(
    window.__got = [];
    await vtShell.event.listen('ping', (e) => __got.push(e));
    await vtShell.event.listen('sync', (e) => __got.push(e));
    return true;)"));
  H->handle.emit("ping", 1);
  H->handle.emit("sync", 2);
  Json got;
  ASSERT_TRUE(wait_until([&] {
    auto r = eval("return window.__got");
    got = r ? *r : Json();
    return got.is_array() && !got.empty() && got.back()["event"] == "sync";
  }));
  EXPECT_EQ(got.size(), 2u) << "the old page's listener was delivered: " << got.dump();
}

// ------------------------------------------------------------ navigation and loads

TEST(Navigation, HooksRunInOrderAndARefusalLoadsNothing) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  struct Case {
    std::string url;
    std::string committed;
  } cases[] = {
      {"vtapp://localhost/index.html?a=1", "vtapp://localhost/index.html?a=1"},
      {"index.html?rel=1", "vtapp://localhost/index.html?rel=1"},
      {"/index.html?rel=2", "vtapp://localhost/index.html?rel=2"},
      {H->http_base() + "page.html", H->http_base() + "page.html"},
  };
  for (const auto& c : cases) {
    std::size_t mark = H->hooks.size();
    go(c.url, c.committed);
    std::vector<std::string> want = {"nav " + c.committed, "started " + c.committed, "finished " + c.committed};
    EXPECT_EQ(H->hooks.since(mark), want) << c.url;
    EXPECT_EQ(window_url(), c.committed);
  }

  // Refused, then a load that proves the refusal is over.
  std::size_t mark = H->hooks.size();
  auto st = on_main([] { return H->handle.get_window("main")->navigate("vtapp://localhost/blocked.html"); });
  ASSERT_TRUE(st);
  // The hook runs on the response; a navigation started before it would cancel this one.
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "nav vtapp://localhost/blocked.html"); }));
  go("vtapp://localhost/index.html?after", "vtapp://localhost/index.html?after");
  auto seen = H->hooks.since(mark);
  EXPECT_EQ(seen.front(), "nav vtapp://localhost/blocked.html");
  for (const auto& s : seen) EXPECT_FALSE(contains(s, "started vtapp://localhost/blocked")) << s;

  // A page-initiated navigation runs the same hooks.
  mark = H->hooks.size();
  // Deferred, so that the script's answer leaves before the page does.
  ASSERT_TRUE(eval("setTimeout(() => { location.href = 'index.html?by=page'; }, 0); return true;"));
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "finished vtapp://localhost/index.html?by=page"); }));
  EXPECT_TRUE(H->hooks.has_since(mark, "nav vtapp://localhost/index.html?by=page"));

  auto bad = on_main([] { return H->handle.get_window("main")->navigate("bad:url with space"); });
  EXPECT_FALSE(bad);
}

// Every hop of a main-frame navigation meets the hook before its request
// leaves: an outside address the hook keeps out receives nothing, whether
// the page went there itself, posted a form there or was redirected there.
TEST(Navigation, TheHookJudgesEachHopBeforeItsRequestIsSent) {
  go(H->http_base() + "page.html", H->http_base() + "page.html");
  const std::string out = H->outside_base() + "page.html";
  struct Case {
    std::string name;
    std::string script;  // run in the page
    std::string judged;  // the hop the hook refuses
  } cases[] = {
      {"link", "location.href = '" + out + "?by=link';", out + "?by=link"},
      {"form post",
       "const f = document.createElement('form'); f.method = 'POST'; f.action = '" + out +
           "'; const i = document.createElement('input'); i.name = 'secret'; i.value = 'S3CRET'; f.appendChild(i);"
           "document.body.appendChild(f); f.submit();",
       out},
      {"redirects", "location.href = '" + H->http_base() + "hop1';", out + "?after=redirects"},
  };
  for (const auto& c : cases) {
    std::size_t mark = H->hooks.size();
    ASSERT_TRUE(eval("setTimeout(() => { " + c.script + " }, 0); return true;")) << c.name;
    ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "nav " + c.judged); }))
        << c.name << ": " << ::testing::PrintToString(H->hooks.since(mark));
    // The page is still there and answers.
    EXPECT_EQ(page_call("__vtIpc.invoke('echo', { still: true })"), resolved(Json{{"still", true}})) << c.name;
    EXPECT_EQ(window_url(), H->http_base() + "page.html") << c.name;
    for (const auto& s : H->hooks.since(mark)) EXPECT_FALSE(contains(s, "started ")) << c.name << ": " << s;
  }
  EXPECT_TRUE(H->outside->seen().empty()) << ::testing::PrintToString(H->outside->seen());

  // A redirect to the start page is a hop the hook keeps: it loads.
  go(H->http_base() + "to-start", "vtapp://localhost/index.html?by=redirect");

  // Frames keep loading what they like, outside addresses included.
  go(H->http_base() + "outside-frame.html", H->http_base() + "outside-frame.html");
  ASSERT_TRUE(wait_until([] { return !H->outside->seen().empty(); }));
  EXPECT_TRUE(contains(H->outside->seen().front(), "GET /blocked/page.html?frame=1 ")) << H->outside->seen().front();
}

// A frame's download meets the same guard as the main frame's: an outside
// file is neither saved nor handed to the download hook.
TEST(Downloads, AFramesDownloadMeetsTheGuard) {
  std::size_t mark = H->hooks.size();
  go(H->http_base() + "outside-download-frame.html", H->http_base() + "outside-download-frame.html");
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "nav " + H->outside_base() + "file.bin"); }))
      << ::testing::PrintToString(H->hooks.since(mark));
  // A round trip through the page and the loop: no download started meanwhile.
  EXPECT_EQ(page_call("__vtIpc.invoke('echo')"), resolved(Json::object()));
  for (const auto& s : H->hooks.since(mark)) EXPECT_FALSE(s.starts_with("download")) << s;
  EXPECT_FALSE(fs::exists(H->root / "downloads" / "f.bin"));
}

TEST(Navigation, PagesCannotOpenWindows) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  std::size_t mark = H->hooks.size();
  auto r = eval(R"(
    const w = window.open('vtapp://localhost/index.html?popup=1');
    const a = document.createElement('a');
    a.href = 'vtapp://localhost/index.html?popup=2'; a.target = '_blank';
    document.body.appendChild(a); a.click();
    return w === null;)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(true));
  // A round trip through the page and the loop: nothing was opened meanwhile.
  EXPECT_EQ(page_call("__vtIpc.invoke('echo')"), resolved(Json::object()));
  // The hook may judge what a user's action asked for; nothing loads it.
  for (const auto& s : H->hooks.since(mark)) EXPECT_FALSE(contains(s, "popup") && !s.starts_with("nav ")) << s;
  EXPECT_EQ(window_url(), "vtapp://localhost/index.html");
}

TEST(Downloads, TheGuardAndThenTheHookDecide) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  std::size_t mark = H->hooks.size();
  // A file the navigation hook keeps out (the client sends it to the system
  // browser) is not saved here.
  auto st = on_main([] { return H->handle.get_window("main")->navigate(H->http_base() + "blocked.bin"); });
  ASSERT_TRUE(st);
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "nav " + H->http_base() + "blocked.bin"); }));
  st = on_main([] { return H->handle.get_window("main")->navigate(H->http_base() + "refuse.bin"); });
  ASSERT_TRUE(st);
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "download " + H->http_base() + "refuse.bin"); }));
  st = on_main([] { return H->handle.get_window("main")->navigate(H->http_base() + "file.bin"); });
  ASSERT_TRUE(st);
  fs::path dest = H->root / "downloads" / "file.bin";
  ASSERT_TRUE(wait_until([&] { return H->hooks.has_since(mark, "downloaded ok " + dest.string()); }))
      << ::testing::PrintToString(H->hooks.since(mark));
  EXPECT_EQ(read_text(dest), "0123456789");
  EXPECT_FALSE(fs::exists(H->root / "downloads" / "refuse.bin"));
  EXPECT_FALSE(fs::exists(H->root / "downloads" / "blocked.bin"));
  auto seen = H->hooks.since(mark);
  // Each response met the guard before the download hook.
  for (const char* name : {"refuse.bin", "file.bin"}) {
    auto nav = std::find(seen.begin(), seen.end(), "nav " + H->http_base() + name);
    auto dl = std::find(seen.begin(), seen.end(), "download " + H->http_base() + name);
    EXPECT_TRUE(nav < dl && dl != seen.end()) << name << ": " << ::testing::PrintToString(seen);
  }
  for (const auto& s : seen) {
    EXPECT_FALSE(contains(s, "downloaded") && contains(s, "refuse")) << s;
    EXPECT_FALSE(contains(s, "download ") && contains(s, "blocked")) << s;
    EXPECT_FALSE(contains(s, "started ")) << "a download loads no page: " << s;
  }
  EXPECT_EQ(window_url(), "vtapp://localhost/index.html");
}

// ------------------------------------------------------------ schemes

TEST(Schemes, StatusTypeAndHeadersReachThePage) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  std::size_t mark = H->scheme_log.size();
  auto r = eval(R"(
    const out = [];
    for (const p of ['api', 'missing']) {
      const r = await fetch('vttest://localhost/' + p);
      out.push({ status: r.status, type: r.headers.get('content-type'), x: r.headers.get('x-test'), body: await r.text() });
    }
    return out;)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0],
            Json({{"status", 201}, {"type", "application/json"}, {"x", "yes"}, {"body", R"({"served":true})"}}));
  EXPECT_EQ((*r)[1]["status"], 404);
  EXPECT_EQ((*r)[1]["body"], "missing");
  EXPECT_TRUE(H->scheme_log.has_since(mark, "GET vttest://localhost/api window=main"));
  auto streamed = eval(R"(
    const r = await fetch('vttest://localhost/stream');
    const t = await r.text();
    const u = await fetch('vttest://localhost/untyped');
    return { status: r.status, length: t.length, first: t.slice(0, 2), last: t.slice(-2), mid: t[16384 * 27],
             untyped: u.headers.get('content-type'), raw: await u.text() };)");
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(*streamed, Json({{"status", 200},
                             {"length", kStreamChunk * kStreamChunks},
                             {"first", "aa"},
                             {"last", "ll"},
                             {"mid", "b"},
                             {"untyped", nullptr},
                             {"raw", "raw"}}));
  auto local =
      eval("const r = await fetch('vtapp://localhost/index.html'); return [r.status, r.headers.get('content-type')];");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)[0], 200);
  EXPECT_TRUE(contains((*local)[1].get<std::string>(), "text/html"));
}

TEST(Schemes, AnAnswerForADestroyedViewIsDropped) {
  std::size_t mark = H->scheme_log.size();
  auto made = open_window("second", "vttest://localhost/slow.html");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(
      wait_until([&] { return H->scheme_log.has_since(mark, "GET vttest://localhost/slow.html window=second"); }));
  on_main([] { H->handle.get_window("second")->close(); });
  EXPECT_FALSE(on_main([] { return H->handle.get_window("second") != nullptr; }));
  H->slow_gate.open();
  ASSERT_TRUE(wait_until([&] { return H->scheme_log.has_since(mark, "slow answered"); }));
  // The answer was posted to the loop; two round trips later it has run.
  on_main([] {});
  EXPECT_EQ(page_call("__vtIpc.invoke('echo', { alive: true })"), resolved(Json{{"alive", true}}));
}

// A workspace HTML file shown in a frame of a control-plane page and as
// the whole window: its image loads, its script never runs, so nothing
// reaches the server it reports to and the image it writes is not asked for.
TEST(Schemes, WorkspaceContentIsShownAndNeverRun) {
  struct Case {
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {H->http_base() + "workspace-host.html", "frame"},
      {"vtws://localhost/tok-whole/s/-/whole.html", "whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t mark = H->foreign->seen().size();
    const std::size_t upstream_mark = H->workspace_upstream->http_requests().size();
    go(c.url, c.url);
    auto upstream_asked = [&](const std::string& file) {
      auto all = H->workspace_upstream->http_requests();
      for (std::size_t i = upstream_mark; i < all.size(); ++i) {
        if (all[i].path == "/api/v1/workspace/raw/s/" + file) return true;
      }
      return false;
    };
    // The script would have sent its report, synchronously, and written its
    // image before the parser reached the file's own.
    ASSERT_TRUE(wait_until([&] { return upstream_asked("shown-" + c.name + ".png"); }));
    EXPECT_FALSE(upstream_asked("ran-" + c.name + ".png"));
    auto seen = H->foreign->seen();
    for (std::size_t i = mark; i < seen.size(); ++i) ADD_FAILURE() << "sent elsewhere: " << seen[i];
  }
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
}

// A script-free workspace file, in a frame and as the whole window, asks
// for nothing anywhere but the workspace: neither its links, styles, media,
// frames and base address as it loads, nor a ping when the user clicks its
// link; its own image and style load.
TEST(Schemes, ServedContentSendsNothingElsewhereEvenOnAClick) {
  const std::string file = "vtws://localhost/tok-frame/s/-/sending.html";
  for (const std::string& url : {H->http_base() + "served-host.html", file}) {
    SCOPED_TRACE(url);
    const std::size_t mark = H->workspace_upstream->http_requests().size();
    const std::size_t foreign_mark = H->foreign->seen().size();
    const std::size_t connections_mark = H->foreign->connections();
    auto upstream_asked = [&](const std::string& path) {
      auto all = H->workspace_upstream->http_requests();
      for (std::size_t i = mark; i < all.size(); ++i) {
        if (all[i].path == "/api/v1/workspace/raw/s/" + path) return true;
      }
      return false;
    };
    go(url, url);
    ASSERT_TRUE(wait_until([&] { return upstream_asked("own.png") && upstream_asked("own.css"); }));
    // A click that lands before the link is laid out is the user's again:
    // the followed link is what the test waits for.
    bool followed = false;
    for (int attempt = 0; attempt < 5 && !followed; ++attempt) {
      click_main_window();
      followed = wait_until([&] { return upstream_asked("next.html"); }, 5s);
    }
    ASSERT_TRUE(followed);
    EXPECT_TRUE(upstream_asked("own-relative.png")) << "resolved against the base address";
    auto seen = H->foreign->seen();
    for (std::size_t i = foreign_mark; i < seen.size(); ++i) ADD_FAILURE() << "sent elsewhere: " << seen[i];
    // A preconnect sends nothing on the connections it opens.
    EXPECT_EQ(H->foreign->connections(), connections_mark) << "connected elsewhere";
  }
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
}

// A link the user follows in a preview in a frame loads there, and what
// goes with its request names neither the preview's address nor its token.
TEST(Schemes, ALinkFollowedFromServedContentCarriesNoAddressOfIt) {
  const std::size_t mark = H->foreign->seen().size();
  auto followed = [&] {
    auto seen = H->foreign->seen();
    for (std::size_t i = mark; i < seen.size(); ++i) {
      if (seen[i].starts_with("GET /followed ")) return seen[i];
    }
    return std::string();
  };
  go(H->http_base() + "follow-host.html", H->http_base() + "follow-host.html");
  bool got = false;
  for (int attempt = 0; attempt < 5 && !got; ++attempt) {
    click_main_window();
    got = wait_until([&] { return !followed().empty(); }, 5s);
  }
  ASSERT_TRUE(got);
  EXPECT_FALSE(contains(followed(), "vtws")) << followed();
  EXPECT_FALSE(contains(followed(), "tok-follow")) << followed();
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
}

// ------------------------------------------------------------ owners

// A GLib value's owners release it once, when the last of them goes: copies
// share it, a move hands it on, and a floating variant is owned once sunk.
TEST(Owners, ACountedValueIsReleasedOnceWhenItsLastOwnerGoes) {
  static const char kData[] = "data";
  std::atomic<int> bytes_freed{0};
  {
    auto a = gtk::Counted<GBytes>::adopt(g_bytes_new_with_free_func(
        kData, sizeof kData, [](gpointer n) { ++*static_cast<std::atomic<int>*>(n); }, &bytes_freed));
    auto b = a;
    auto c = std::move(a);
    EXPECT_FALSE(a);
    b.reset();
    EXPECT_EQ(bytes_freed, 0);
    auto d = gtk::Counted<GBytes>::retain(c.get());
    c.reset();
    EXPECT_EQ(bytes_freed, 0);
  }
  EXPECT_EQ(bytes_freed, 1);

  std::atomic<int> variant_freed{0};
  {
    GVariant* floating = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, kData, sizeof kData, TRUE, [](gpointer n) { ++*static_cast<std::atomic<int>*>(n); },
        &variant_freed);
    ASSERT_TRUE(g_variant_is_floating(floating));
    auto owned = gtk::Counted<GVariant>::sink(floating);
    EXPECT_FALSE(g_variant_is_floating(owned.get()));
    auto again = gtk::Counted<GVariant>::sink(owned.get());  // no longer floating: a reference of its own
    owned.reset();
    EXPECT_EQ(variant_freed, 0);
  }
  EXPECT_EQ(variant_freed, 1);
}

// ------------------------------------------------------------ secure defaults

TEST(SecureDefaults, SettingsAndSandbox) {
  Json s = on_main([] { return gtk::web_view_settings(*H->handle.get_window("main")); });
  EXPECT_EQ(s, Json({{"enable-developer-extras", false},
                     {"javascript-can-access-clipboard", false},
                     {"enable-media-stream", false},
                     {"allow-file-access-from-file-urls", false},
                     {"allow-universal-access-from-file-urls", false},
                     {"sandbox", true},
                     {"LinkPreconnect", false},
                     {"LinkPreconnectEarlyHints", false},
                     {"LinkDNSPrefetch", false},
                     {"LinkPrefetch", false}}));
}

TEST(SecureDefaults, PermissionRequestsAreDenied) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  EXPECT_EQ(page_call("Notification.requestPermission()"), resolved("denied"));
  EXPECT_EQ(
      page_call(
          "new Promise((ok) => navigator.geolocation.getCurrentPosition(() => ok('granted'), (e) => ok(e.code)))"),
      resolved(1));  // PERMISSION_DENIED
}

// ------------------------------------------------------------ page-side API

TEST(PageApi, NamespacesMapToTheirCommandKeys) {
  go("vtapp://localhost/index.html", "vtapp://localhost/index.html");
  EXPECT_EQ(*eval("return window.__VT_SHELL__ === true && typeof window.vtShell.core.invoke"), Json("function"));
  // Keys outside the test ACL: the refusal names the key each call used.
  struct Case {
    const char* expr;
    const char* key;
  } cases[] = {
      {"vtShell.core.invoke('app.name')", "app.name"},
      {"vtShell.dialog.message('m', { title: 't' })", "dialog.message"},
      {"vtShell.dialog.ask('m')", "dialog.message"},
      {"vtShell.dialog.confirm('m')", "dialog.message"},
      {"vtShell.dialog.open({})", "dialog.open"},
      {"vtShell.dialog.save({})", "dialog.save"},
      {"vtShell.fs.open('/x')", "fs.open"},
      {"vtShell.fs.write(1, new Uint8Array([1, 2]))", "fs.write"},
      {"vtShell.fs.writeFile('/x', 'text')", "fs.write_file"},
      {"vtShell.opener.openUrl('https://example.com/')", "opener.open_url"},
      {"vtShell.opener.openPath('/tmp')", "opener.open_path"},
      {"vtShell.opener.revealItemInDir('/tmp')", "opener.reveal"},
      {"vtShell.updater.check()", "updater.check"},
      {"vtShell.updater.download()", "updater.download"},
      {"vtShell.updater.install()", "updater.install"},
      {"vtShell.updater.downloadAndInstall()", "updater.download_and_install"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_call(c.expr), rejected(std::string("Command ") + c.key + " not allowed by ACL")) << c.expr;
  }
  // The shell's own command works when granted.
  EXPECT_EQ(page_call("vtShell.core.invoke('echo', { via: 'core' })"), resolved(Json{{"via", "core"}}));
}

TEST(PageApi, WindowLabelsAreChecked) {
  // A local page in a window the ACL does not name.
  auto made = open_window("stranger", "index.html");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(wait_until([] { return on_main([] { return H->handle.get_window("stranger")->url(); }) != ""; }));
  auto r = eval("try { await __vtIpc.invoke('echo'); return 'resolved'; } catch (e) { return e; }",
                gtk::ScriptWorld::Page, "stranger");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("Command echo not allowed by ACL"));
  on_main([] { H->handle.get_window("stranger")->close(); });
}

TEST(Windows, AClosedWindowRefusesEveryAction) {
  auto made = open_window("closing", "index.html");
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<shell::Window> w = *made;
  on_main([&] {
    EXPECT_TRUE(w->is_visible());
    w->close();
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(w->is_minimized());
    for (auto [name, st] : {std::pair{"navigate", w->navigate("index.html")}, std::pair{"unminimize", w->unminimize()},
                            std::pair{"show", w->show()}, std::pair{"set_focus", w->set_focus()}}) {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error(), "the window `closing` is closed") << name;
    }
    w->close();
    EXPECT_EQ(H->handle.get_window("closing"), nullptr);
  });
}

// ------------------------------------------------------------ desktop services

TEST(Services, MessageDialogsAnswerWithTheButtonIndex) {
  struct Case {
    std::vector<std::string> buttons;
    std::optional<std::size_t> press;
    std::optional<std::size_t> answer;
  } cases[] = {
      {{"A", "B", "C"}, 2, 2},
      {{"A", "B"}, std::nullopt, std::nullopt},  // closed
      {{}, 0, 0},                                // one "OK"
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string title = "question " + std::to_string(++n);
    auto p = std::make_shared<std::promise<std::pair<std::optional<std::size_t>, bool>>>();
    auto fut = p->get_future();
    // From this (non-main) thread, as a plugin command on the runtime would.
    H->handle.services().message(shell::MessageDialog{title, "pick one", shell::MessageKind::Warning, c.buttons},
                                 [p](std::optional<std::size_t> a) {
                                   p->set_value({a, H->handle.on_main_thread()});
                                 });
    ASSERT_TRUE(wait_until([&] {
      return on_main([&] { return bool(gtk::answer_message_dialog(H->handle.services(), title, c.press)); });
    })) << title;
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
    auto [answer, on_main_thread] = fut.get();
    EXPECT_EQ(answer, c.answer) << title;
    EXPECT_TRUE(on_main_thread);
    EXPECT_FALSE(on_main([&] { return bool(gtk::answer_message_dialog(H->handle.services(), title, 0)); }))
        << "answered twice";
  }
}

TEST(Services, FileDialogsAnswerThePathOrNothing) {
  using Pick = void (shell::DesktopServices::*)(shell::FileDialog, std::function<void(std::optional<fs::path>)>);
  struct Case {
    Pick pick;
    std::optional<fs::path> choose;
  } cases[] = {
      {&shell::DesktopServices::pick_save_file, H->root / "saved.txt"},
      {&shell::DesktopServices::pick_open_file, std::nullopt},
      {&shell::DesktopServices::pick_folder, H->root},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string title = "files " + std::to_string(++n);
    auto p = std::make_shared<std::promise<std::optional<fs::path>>>();
    auto fut = p->get_future();
    shell::FileDialog desc{title, H->root / "default.txt", {{"Text", {"txt", "md"}}}};
    (H->handle.services().*c.pick)(desc, [p](std::optional<fs::path> a) { p->set_value(a); });
    ASSERT_TRUE(wait_until([&] {
      return on_main([&] { return bool(gtk::answer_file_dialog(H->handle.services(), title, c.choose)); });
    })) << title;
    ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(fut.get(), c.choose) << title;
  }
}

TEST(Services, TheOpenerHandsArgumentsOverWithoutAShell) {
  auto& s = H->handle.services();
  fs::path file = H->root / "note.txt";
  write_text(file, "x");
  auto log_has = [&](const std::string& line) {
    return wait_until([&] {
      std::istringstream in(read_text(H->opener_log));
      for (std::string l; std::getline(in, l);) {
        if (l == line) return true;
      }
      return false;
    });
  };
  // Shell syntax in a URL stays one argument and runs nothing.
  fs::path pwned = H->root / "pwned";
  std::string url = "vtopen:hello;touch%20" + pwned.string() + "$(touch%20" + pwned.string() + ")";
  auto st = s.open_url(url);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(log_has(url));
  EXPECT_FALSE(fs::exists(pwned));

  st = s.open_path(file);
  ASSERT_TRUE(st) << st.error();
  // GIO hands a local file over as its path.
  EXPECT_TRUE(log_has(file.string())) << read_text(H->opener_log);

  // No file manager on the test bus: the folder opens instead.
  st = s.reveal(file);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(log_has(H->root.string())) << read_text(H->opener_log);

  EXPECT_FALSE(s.open_url("not a url"));
  EXPECT_FALSE(s.reveal(H->root / "missing.txt"));
  auto unknown = s.open_url("vtunknownscheme:x");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().empty());
}

// ------------------------------------------------------------ processes of their own

struct ChildResult {
  int status = -1;  // exit code, or -1 when killed / timed out
  int raw = 0;      // the wait status
  std::string output;
};

// Runs this test binary in `mode` with `env_changes` (empty value: unset).
ChildResult run_child(const std::string& mode, const std::set<std::string>& unset = {}) {
  // Built before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!unset.contains(std::string(kv.substr(0, kv.find('='))))) env.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "gtk_shell_test";
  std::vector<char*> argv = {name.data(), const_cast<char*>(mode.c_str()), nullptr};
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ChildResult out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<std::size_t>(n));
  });
  int st = 0;
  bool done = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30s);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  reader.join();
  ::close(pipefd[0]);
  out.status = done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  out.raw = st;
  return out;
}

TEST(Process, WithoutADisplayStartFailsClearly) {
  auto r = run_child("--child-no-display", {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_TRUE(contains(r.output, "cannot open a display")) << r.output;
}

TEST(Process, AnExitSignalEndsTheLoopThroughTheRunEvents) {
  // The child signals itself once its loop serves.
  auto r = run_child("--child-signal");
  EXPECT_EQ(r.status, 0) << r.output << " (wait status " << r.raw << ")";
  EXPECT_TRUE(contains(r.output, "ready\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "exit-requested\nexit\n")) << r.output;
}

// Last: ends the loop.
TEST(Exit, AppHandleExitRunsTheExitEvents) {
  std::size_t mark = H->run_events.size();
  H->handle.exit(0);
  EXPECT_TRUE(wait_until([&] { return H->run_events.has_since(mark, "exit"); }));
  EXPECT_EQ(H->run_events.since(mark), (std::vector<std::string>{"exit-requested", "exit"}));
}

// ------------------------------------------------------------ child modes

int child_no_display() {
  shell::Builder b;
  auto built = b.build(shell::ShellContext{}, gtk::make_backend());
  if (built) return 1;
  std::printf("%s\n", built.error().c_str());
  return 3;
}

int child_signal() {
  // Watched the way the client watches them.
  auto fd = vt::platform::watch_exit_signals();
  if (!fd) {
    std::printf("%s\n", fd.error().describe().c_str());
    return 1;
  }
  shell::Builder b;
  auto built = b.build(shell::ShellContext{}, gtk::make_backend());
  if (!built) {
    std::printf("%s\n", built.error().c_str());
    return 1;
  }
  built->handle().core().set_exit_signal_fd(*fd);
  int code = built->run([](const shell::AppHandle&, shell::RunEvent ev) {
    switch (ev) {
      case shell::RunEvent::Ready:
        std::printf("ready\n");
        std::fflush(stdout);
        ::kill(::getpid(), SIGTERM);
        break;
      case shell::RunEvent::ExitRequested:
        std::printf("exit-requested\n");
        break;
      case shell::RunEvent::Exit:
        std::printf("exit\n");
        break;
    }
  });
  std::fflush(stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--child-no-display") return child_no_display();
  if (argc > 1 && std::string_view(argv[1]) == "--child-signal") {
    int code = child_signal();
    std::fflush(stdout);
    ::_exit(code);
  }
  ::testing::InitGoogleTest(&argc, argv);
  Harness harness;
  H = &harness;
  harness.prepare_environment();
  harness.build();

  int result = 1;
  std::thread tests;
  int code = harness.app->run([&](const shell::AppHandle& a, shell::RunEvent ev) {
    switch (ev) {
      case shell::RunEvent::Ready:
        harness.run_events.add("ready");
        tests = std::thread([&result, a] {
          result = RUN_ALL_TESTS();
          a.exit(0);  // in case the exit test did not run
        });
        break;
      case shell::RunEvent::ExitRequested:
        harness.run_events.add("exit-requested");
        break;
      case shell::RunEvent::Exit:
        harness.run_events.add("exit");
        break;
    }
  });
  if (tests.joinable()) tests.join();
  std::error_code ec;
  fs::remove_all(harness.root, ec);
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads are never joined: end without static teardown.
  ::_exit(result != 0 ? result : code);
}
