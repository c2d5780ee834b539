// The real client with its GTK window: a control-plane page listens to the
// engine's output while the engine writes 1 GiB without a line feed. The
// page gets every byte, and the client's memory stays bounded, its peak
// read from the kernel.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_engine.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kFloodBytes = std::uint64_t{1} << 30;
// The client's peak while the page takes the flood. With its page loaded
// the window's process holds some 170 MiB; a few 4 MiB pieces in flight,
// each copied a few times on its way into the web process, add some tens
// (about 210 MiB in all here). Before, the same flood took it past 1.2 GiB.
constexpr std::uint64_t kPeakCeilingKiB = 320 * 1024;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>control plane</title></head>
<body><p>engine flood</p>
<script>
function report(s) { fetch('/report?' + encodeURIComponent(s)); }
var ipc = window.__vtIpc;
var bytes = 0, pieces = 0, others = [];
window.addEventListener('load', function () {
  window.vtShell.event.listen('zph-local-event', function (e) {
    var line = e.payload;
    if (typeof line !== 'string') return;
    if (line.indexOf('{"ready"') === 0) {
      ipc.invoke('zph_local_send', { line: 'flood ' + FLOOD }).catch(function (x) { report('send:' + x); });
    } else if (line.indexOf('{"flooded"') === 0) {
      report('done_' + bytes + '_' + pieces + '_' + others.length);
    } else if (/^a+$/.test(line)) {
      bytes += line.length;
      pieces += 1;
    } else {
      others.push(line);
    }
  }).then(function () {
    return ipc.invoke('zph_local_start', { cfg: {} });
  }).then(function () { report('started'); }, function (x) { report('error:' + x); });
  report('loaded:' + typeof window.vtShell);
});
</script></body></html>)HTML";

std::string page_text() {
  std::string page = kPage;
  page.replace(page.find("FLOOD"), 5, std::to_string(kFloodBytes));
  return page;
}

std::vector<std::string> reports(const test::FakeControlPlane& cp) {
  std::vector<std::string> out;
  for (const auto& r : cp.http_requests()) {
    if (r.path == "/report") out.push_back(r.target.substr(r.target.find('?') + 1));
  }
  return out;
}

std::optional<std::string> report_starting(const test::FakeControlPlane& cp, const std::string& prefix) {
  for (const auto& r : reports(cp)) {
    if (r.rfind(prefix, 0) == 0) return r;
  }
  return std::nullopt;
}

TEST(EngineFlood, APageListeningToAFloodingEngineGetsEveryByteAndTheClientStaysBounded) {
  test::TempHome home;
  test::StandInSidecar sidecar;
  test::add_stand_in_engine(sidecar.dir());

  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  cp.on_http("/index.html", test::HttpReply(200, page_text(), {{"Content-Type", "text/html; charset=utf-8"}}));
  cp.on_http("/report", test::HttpReply(204));
  (void)test::write_client_config(home.path(), cp.ws_url(), "tok-e2e-flood");
  auto env = test::window_client_env(home.path());
  env["VT_DEV"] = "1";  // keeps the source folder's variable
  env["VT_DEV_SOURCE_DIR"] = sidecar.source_dir().string();
  test::ClientProcess p(VT_CLIENT_BINARY, {}, env);
  auto log = [&] { return test::client_log(home.path()); };

  ASSERT_TRUE(test::eventually([&] { return report_starting(cp, "started").has_value(); }, 60s))
      << testing::PrintToString(reports(cp)) << log();
  // The page takes 1 GiB through the web process: minutes on a loaded machine.
  ASSERT_TRUE(test::eventually([&] { return report_starting(cp, "done_").has_value(); }, 240s))
      << testing::PrintToString(reports(cp));
  const auto peak = static_cast<std::uint64_t>(test::peak_kib(p.pid()));
  const std::string done = *report_starting(cp, "done_");
  std::uint64_t bytes = 0, pieces = 0, others = 0;
  ASSERT_EQ(std::sscanf(done.c_str(), "done_%lu_%lu_%lu", &bytes, &pieces, &others), 3) << done;
  EXPECT_EQ(bytes, kFloodBytes) << "nothing dropped";
  EXPECT_EQ(pieces, kFloodBytes / (4u << 20)) << "in the reader's 4 MiB pieces";
  EXPECT_EQ(others, 0u);
  std::printf("client peak while the page took %lu MiB: %lu MiB (VmHWM)\n",
              static_cast<unsigned long>(kFloodBytes >> 20), static_cast<unsigned long>(peak >> 10));
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, kPeakCeilingKiB);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
}

}  // namespace
}  // namespace vt
