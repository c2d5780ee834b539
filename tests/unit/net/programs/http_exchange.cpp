// One GET exchange in a process of its own, for the memory test of the HTTP
// exchange: it prints "ok too_large kind grew_kib text", the peak resident
// growth (VmHWM) during the exchange in KiB. A test forks and executes this
// rather than forking itself: a fork of a threaded test program may take an
// allocator lock another thread held, and hang.
//
// Usage: vt_http_exchange URL TIMEOUT_MS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "src/net/http_client.hpp"

namespace {

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::stringstream all;
  all << in.rdbuf();
  std::smatch m;
  const std::string text = all.str();
  return std::regex_search(text, m, std::regex(std::string(field) + R"(:\s*(\d+) kB)")) ? std::stoul(m[1]) : 0;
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
