// A page's audit append on a full log beside the same append on a small one.
//
//   full   the log seeded with kAuditKeepRecords records whose targets are
//          as long as a page may send (8 KiB), then appended to with such
//          records: the trims fall inside the run
//   floor  the same appends on a log that starts empty
//
// Reported per side: the median, the 99th percentile, the largest and the
// mean time of one append, over enough appends that the full side passes
// at least one trim; the full side as a ratio to the floor.
//
// Usage: audit_bench [--quick]   (--quick: fewer appends, one trim still)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/records/audit.hpp"
#include "tests/support/audit_lines.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::json::Json;

constexpr std::size_t kTargetBytes = vt::records::kAuditMaxTargetBytes;

Json page_record(std::size_t i) {
  std::string target = std::to_string(i);
  target.resize(kTargetBytes, 't');
  return Json{{"action", "page_action"}, {"target", std::move(target)}};
}

// kAuditKeepRecords chained records of that size, as appends would have
// left them.
void seed(const fs::path& log) {
  fs::create_directories(log.parent_path());
  std::ofstream out(log, std::ios::binary);
  out << vt::test::join_lines(
      vt::test::audit_chain_lines(static_cast<int>(vt::records::kAuditKeepRecords), 0, "genesis", kTargetBytes));
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
};

Figures run(const fs::path& log, std::size_t appends) {
  std::vector<double> ms;
  ms.reserve(appends);
  for (std::size_t i = 0; i < appends; ++i) {
    const auto t0 = Clock::now();
    if (!vt::records::append_audit_record(log, page_record(100000 + i))) {
      fmt::print(stderr, "append failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Figures f;
  for (double v : ms) f.mean += v;
  f.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

void print(const char* side, const Figures& f) {
  fmt::print("  {:<6} p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms  mean {:8.3f} ms\n", side, f.p50, f.p99, f.max,
             f.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Enough that the full side trims at least once (twice without --quick).
  const std::size_t appends = quick ? 1100 : 2100;
  vt::test::TempHome home;
  const fs::path full = vt::records::audit_log_path(home.path() / "full");
  const fs::path small = vt::records::audit_log_path(home.path() / "small");
  seed(full);
  const Figures f = run(full, appends);
  const Figures s = run(small, appends);
  fmt::print("audit append, {} appends of {} B targets\n", appends, kTargetBytes);
  print("full", f);
  print("floor", s);
  fmt::print("  full/floor: p50 {:.2f}  mean {:.2f}\n", f.p50 / s.p50, f.mean / s.mean);
  return 0;
}
