// One GET exchange in a process of its own, for the memory test of the HTTP
// exchange: it prints "ok too_large kind grew_kib text", the peak resident
// growth (VmHWM) during the exchange in KiB. A test forks and executes this
// rather than forking itself: a fork of a threaded test program may take an
// allocator lock another thread held, and hang.
//
// A ws:// URL is opened as a WebSocket instead (name lookup, TCP and the
// upgrade): "ok 0 kind grew_kib text", the kind 3 (Other) when it failed.
//
// Usage: vt_http_exchange URL TIMEOUT_MS
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "src/net/http_client.hpp"
#include "src/net/ws_connect.hpp"

namespace {

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::stringstream all;
  all << in.rdbuf();
  std::smatch m;
  const std::string text = all.str();
  return std::regex_search(text, m, std::regex(std::string(field) + R"(:\s*(\d+) kB)")) ? std::stoul(m[1]) : 0;
}

// The upgrade's outcome: its failure's text, or none when it connected.
std::optional<std::string> upgrade(const std::string& url_text, std::chrono::milliseconds timeout) {
  auto url = vt::parse_url(url_text);
  if (!url) return "bad url";
  boost::asio::io_context ioc;
  vt::net::WsConnectOptions options{timeout, std::size_t{1} << 20, nullptr};
  auto done = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<std::optional<std::string>> {
        vt::net::WsConnect attempt(ioc.get_executor(), options);
        auto ws = co_await attempt.run(*url);
        if (ws) co_return std::nullopt;
        co_return ws.error().text;
      },
      boost::asio::use_future);
  ioc.run();
  return done.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vt_http_exchange URL TIMEOUT_MS\n";
    return 2;
  }
  // An exchange that grows without bound fails here instead of taking the
  // machine's memory.
  const rlimit data{(status_kib("VmData") << 10) + (std::size_t{512} << 20), RLIM_INFINITY};
  ::setrlimit(RLIMIT_DATA, &data);
  std::ofstream("/proc/self/clear_refs") << "5";    // the peak starts from here
  std::string text = "0 0 3 0 the exchange threw";  // out of memory, under the limit above
  try {
    vt::net::HttpRequest request;
    request.url = argv[1];
    request.timeout = std::chrono::milliseconds(std::stol(argv[2]));
    const std::size_t before = status_kib("VmRSS");
    if (request.url.starts_with("ws://")) {
      auto failed = upgrade(request.url, request.timeout);
      const std::size_t peak = status_kib("VmHWM");
      std::ostringstream report;
      report << (failed ? 0 : 1) << " 0 " << static_cast<int>(vt::net::HttpErrorKind::Other) << ' '
             << (peak - std::min(peak, before)) << ' ' << failed.value_or("");
      const std::string out = report.str();
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
    auto r = vt::net::perform(request);
    const std::size_t peak = status_kib("VmHWM");
    std::ostringstream report;
    report << (r ? 1 : 0) << ' ' << (r ? 0 : r.error().too_large) << ' '
           << static_cast<int>(r ? vt::net::HttpErrorKind::Other : r.error().kind) << ' '
           << (peak - std::min(peak, before)) << ' ' << (r ? std::string() : r.error().text);
    text = report.str();
  } catch (...) {
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
