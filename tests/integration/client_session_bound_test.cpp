// The real client against a control plane that stops reading its socket and
// keeps sending file.read requests for a 1 MiB file: the client stops reading
// while the replies it owes pile up, its peak memory stays under a ceiling,
// and once the peer reads again every request is answered on the same
// connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>

#include "runtime/json.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/peer_shapes.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

// The sanitizer build replaces the allocator whose keeping of freed memory
// one test judges: there its own keeps them (its quarantine, its caches).
#if defined(__SANITIZE_ADDRESS__)
#define VT_SESSION_BOUND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_SESSION_BOUND_SANITIZED 1
#endif
#endif
#ifndef VT_SESSION_BOUND_SANITIZED
#define VT_SESSION_BOUND_SANITIZED 0
#endif

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 20;
// Far more requests than the session may owe at once; each reply carries
// about 1.4 MiB, so all of them together would be some 400 MiB.
constexpr std::size_t kRequests = 300;
// Peak growth allowed over the connected client: the 64 replies the
// session may owe (about 90 MiB) with the file read beside each one being
// made (up to 64 MiB more when all are made at once, as on a loaded
// machine), and room for the allocator's and the sanitizer build's own
// (seen: 230 MiB there under load). All 300 replies would be 400 MiB.
constexpr long kCeilingKib = 300 << 10;
// What the client holds once it has stopped reading: the bytes it may
// queue (8 MiB), or more when its owed replies stopped it first.
constexpr long kQueuedKib = 8 << 10;

const std::string kPaused = "WARN [ws] 待发送的回复积压到上限，暂停读取控制面的请求，直到它读走回复";

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ClientSessionBound, APeerThatStopsReadingIsNoLongerReadAndIsAnsweredOnceItReadsAgain) {
  test::TempHome home;
  test::FakeControlPlane cp(test::FakeControlPlane::Options{std::nullopt, std::chrono::seconds(600)});
  const fs::path workspace = home.path() / "workspace";
  fs::create_directories(workspace);
  {
    std::string bytes(kFileBytes, '\0');
    std::mt19937 gen(7);
    for (char& b : bytes) b = static_cast<char>(gen());
    test::write_text(workspace / "big.bin", bytes);
  }
  test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() +
                       "\",\n  \"token\": \"t\",\n  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n"
                       "  \"page_roots\": {\"default\": \"" +
                       workspace.string() + "\"},\n  \"variant\": \"\"\n}");
  auto env = test::client_env(home.path());
  // The sanitizer build keeps freed blocks in a quarantine, which would
  // count as peak; a small one recycles them (ignored by other builds).
  env["ASAN_OPTIONS"] = "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  test::ClientProcess client(VT_CLIENT_BINARY, {"--headless"}, env);
  ASSERT_TRUE(cp.wait_frames(0, 1, 60s)) << test::client_log(home.path());  // the register frame
  const long connected = test::peak_kib(client.pid());
  ASSERT_GT(connected, 0);

  cp.hold_reading(0, true);
  auto drive = std::async(std::launch::async, [&] {
    return cp.drive(0, kRequests, kRequests, 300s, "file.read", R"({"path":"big.bin"})");
  });
  // A failed wait below must not leave the drive waiting on a held peer.
  struct Release {
    test::FakeControlPlane& cp;
    ~Release() { cp.hold_reading(0, false); }
  } release{cp};
  // The client says it stopped reading, or its memory shows it did not;
  // its replies pile up meanwhile, as the peer reads nothing.
  auto grown = [&] { return test::peak_kib(client.pid()) - connected; };
  ASSERT_TRUE(
      test::eventually([&] { return has(test::client_log(home.path()), kPaused) || grown() > kCeilingKib; }, 120s));
  ASSERT_TRUE(test::eventually([&] { return grown() > kQueuedKib; }, 120s)) << grown() << " KiB";
  cp.hold_reading(0, false);
  const test::DriveStats stats = drive.get();
  EXPECT_TRUE(stats.complete);
  EXPECT_EQ(stats.round_trips.size(), kRequests);
  EXPECT_EQ(stats.errors, 0u);
  EXPECT_LT(grown(), kCeilingKib) << "peak growth in KiB";
  EXPECT_TRUE(has(test::client_log(home.path()), kPaused)) << test::client_log(home.path());

  // The same connection goes on serving.
  cp.request(0, 1, "ping");
  auto pong = cp.wait_reply_text(0, 1, 30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, R"({"id":1,"result":{"pong":true}})");
  EXPECT_EQ(cp.connections(), 1u);
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(30s), 0);
}

// The client connected to `cp` with `workspace` as its default page root.
struct ConnectedClient {
  ConnectedClient(test::TempHome& home, test::FakeControlPlane& cp, const fs::path& workspace) {
    fs::create_directories(workspace);
    test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                     "{\n  \"ws_url\": \"" + cp.ws_url() +
                         "\",\n  \"token\": \"t\",\n  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n"
                         "  \"page_roots\": {\"default\": \"" +
                         workspace.string() + "\"},\n  \"variant\": \"\"\n}");
    auto env = test::client_env(home.path());
    env["ASAN_OPTIONS"] = "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
    process.emplace(VT_CLIENT_BINARY, std::vector<std::string>{"--headless"}, env);
  }
  std::optional<test::ClientProcess> process;
};

// Refresh answers that send without end up to the answer's byte bound: the
// client refuses each, and what their bodies held is given back once they
// are gone, so an idle client does not keep the peak of its largest.
TEST(ClientSessionBound, WhatRefusedAnswersHeldIsGivenBack) {
  test::TempHome home;
  test::FakeControlPlane cp;
  cp.on_upgrade([](const test::UpgradeRequest&) { return test::UpgradeDecision::refuse(401); });
  test::HttpReply endless(200, std::string(std::size_t{72} << 20, ' '));
  endless.unsized = true;
  cp.on_http("/api/v1/gateway/refresh", endless);
  test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() +
                       "\",\n  \"token\": \"t\",\n  \"refresh_token\": \"r\",\n  \"workspace_path\": \"\",\n"
                       "  \"page_roots\": {},\n  \"variant\": \"\"\n}");
  auto env = test::client_env(home.path());
  env["ASAN_OPTIONS"] = "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  test::ClientProcess client(VT_CLIENT_BINARY, {"--headless"}, env);
  ASSERT_TRUE(cp.wait_upgrades(1, 60s)) << test::client_log(home.path());
  const long connected = test::resident_kib(client.pid());
  // Three refusals: after the first attempt and the next two of the ladder (2 s, 4 s).
  const std::string refused = "WARN [ws] 自动续期失败: 续期请求失败: 响应体超过上限 (67108864 字节)";
  auto refusals = [&] {
    const std::string log = test::client_log(home.path());
    std::size_t n = 0;
    for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return refusals() >= 3; }, 120s)) << test::client_log(home.path());
  // Each body grew to the bound (64 MiB) before it was refused.
  EXPECT_GT(test::peak_kib(client.pid()) - connected, 48 << 10);
  if (!VT_SESSION_BOUND_SANITIZED) {
    EXPECT_TRUE(test::eventually([&] { return test::resident_kib(client.pid()) - connected < 16 << 10; }, 30s))
        << "resident growth in KiB: " << test::resident_kib(client.pid()) - connected;
  }
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(30s), 0);
}

// A refresh answer of dense JSON within the answer's byte bound costs the
// client a bounded read, then a clear failure.
TEST(ClientSessionBound, ADenseRefreshAnswerIsRefusedWithoutGrowingThePeak) {
  test::TempHome home;
  test::FakeControlPlane cp;
  cp.on_upgrade([](const test::UpgradeRequest&) { return test::UpgradeDecision::refuse(401); });
  // 48 MiB: some 2.4 GiB once read whole.
  std::string dense = R"({"token":"a","refresh_token":"b","x":[)";
  dense.reserve(std::size_t{48} << 20);
  while (dense.size() < (std::size_t{48} << 20)) dense += "{},";
  dense += "{}]}";
  cp.on_http("/api/v1/gateway/refresh", test::HttpReply(200, dense));
  test::write_text(home.path() / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() +
                       "\",\n  \"token\": \"t\",\n  \"refresh_token\": \"r\",\n  \"workspace_path\": \"\",\n"
                       "  \"page_roots\": {},\n  \"variant\": \"\"\n}");
  auto env = test::client_env(home.path());
  env["ASAN_OPTIONS"] = "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  test::ClientProcess client(VT_CLIENT_BINARY, {"--headless"}, env);
  ASSERT_TRUE(cp.wait_upgrades(1, 60s)) << test::client_log(home.path());
  const long connected = test::peak_kib(client.pid());
  const std::string refused = "WARN [ws] 自动续期失败: 续期响应解析失败: more than 262144 values in one document";
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), refused); }, 120s))
      << test::client_log(home.path());
  // The answer's bytes (read, then held as text) and at most the values' bound.
  EXPECT_LT(test::peak_kib(client.pid()) - connected, 256 << 10) << "peak growth in KiB";
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(30s), 0);
}

// A sequence of `n` empty maps: three bytes a value.
std::string empty_maps(std::size_t n) {
  std::string s = "[";
  s.reserve(3 * n + 2);
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

// Requests whose values would cost some 50 times their bytes are answered
// with an error carrying their id, and cost the client little more than
// their text.
TEST(ClientSessionBound, DenseRequestFramesAreAnsweredWithAnErrorAndStayCheap) {
  test::TempHome home;
  test::FakeControlPlane cp;
  ConnectedClient c(home, cp, home.path() / "workspace");
  ASSERT_TRUE(cp.wait_frames(0, 1, 60s)) << test::client_log(home.path());
  const long connected = test::peak_kib(c.process->pid());
  const std::string refused = "请求无法读取: more than 262144 values in one document";
  struct Case {
    int id;
    std::string frame;
    std::string message;
  } cases[] = {
      {1, R"({"id":1,"method":"ping","params":)" + empty_maps((8 << 20) / 3) + "}", refused},
      {2, R"({"id":2,"method":"ping","params":)" + empty_maps((16 << 20) / 3) + "}", refused},
      {3, R"({"id":3,"method":"ping","params":{"a":)" + empty_maps((4 << 20) / 3) + ",\"b\":1}}", refused},
      {4, R"({"id":4,"method":"ping","params":{"n":1e999}})", "请求无法读取: number overflow"},
  };
  for (const Case& k : cases) {
    cp.send_text(0, k.frame);
    auto reply = cp.wait_reply(0, k.id, 60s);
    ASSERT_TRUE(reply) << k.id << "\n" << test::client_log(home.path());
    EXPECT_EQ((*reply)["error"]["message"], k.message) << k.id;
  }
  // Old: 682 MiB for the 8 MiB frame alone. Now each frame's copies (the
  // read buffer and the request's text) and at most the values' bound.
  EXPECT_LT(test::peak_kib(c.process->pid()) - connected, 256 << 10) << "peak growth in KiB";
  EXPECT_TRUE(has(test::client_log(home.path()), "WARN [ws] 拒绝控制面的一条请求（" + refused + "），回复错误"));
  cp.request(0, 9, "ping");
  auto pong = cp.wait_reply_text(0, 9, 30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, R"({"id":9,"result":{"pong":true}})");
  c.process->signal(SIGTERM);
  EXPECT_EQ(c.process->wait(30s), 0);
}

// Requests that wait hold what they were read into; past the session's
// budget for them the client stops reading until some are answered, and
// every one is answered in the end.
TEST(ClientSessionBound, WaitingRequestsHoldNoMoreThanTheSessionsBudget) {
  test::TempHome home;
  test::FakeControlPlane cp;
  ConnectedClient c(home, cp, home.path() / "workspace");
  ASSERT_TRUE(cp.wait_frames(0, 1, 60s)) << test::client_log(home.path());
  const long connected = test::peak_kib(c.process->pid());
  // Each one just under the values' bound: some 25 MiB once read, 600 KiB
  // as text; all of them at once would be some 400 MiB.
  constexpr int kWaiting = 16;
  const std::string extra = empty_maps(json::kMaxValues - 16);
  for (int id = 1; id <= kWaiting; ++id) {
    cp.send_text(0, "{\"id\":" + std::to_string(id) +
                        R"(,"method":"exec.run","params":{"program":"sh","args":["-c",)"
                        R"("while [ ! -e release ]; do sleep 0.01; done"],"extra":)" +
                        extra + "}}");
  }
  // The runs wait until the client has paused at the budget, then end.
  const std::string paused = "WARN [ws] 控制面未完成的请求占用内存到达上限（67108864 字节），暂停读取，直到有请求完成";
  ASSERT_TRUE(test::eventually([&] { return has(test::client_log(home.path()), paused); }, 120s))
      << test::client_log(home.path());
  test::write_text(home.path() / "workspace" / "release", "");
  for (int id = 1; id <= kWaiting; ++id) {
    auto reply = cp.wait_reply(0, id, 120s);
    ASSERT_TRUE(reply) << id << "\n" << test::client_log(home.path());
    EXPECT_EQ((*reply)["result"]["exit_code"], 0) << reply->dump().substr(0, 200);
  }
  EXPECT_LT(test::peak_kib(c.process->pid()) - connected, 256 << 10) << "peak growth in KiB";
  c.process->signal(SIGTERM);
  EXPECT_EQ(c.process->wait(30s), 0);
}

// Frames refused whole (past the values' bound) and frames read whole (long
// keys) at the size of a frame: each is stopped or read within the budget,
// and what a case took is given back once it has ended.
TEST(ClientSessionBound, LargeDenseAndLongKeyFramesStayWithinTheBoundAndAreGivenBack) {
  test::TempHome home;
  test::FakeControlPlane cp;
  ConnectedClient c(home, cp, home.path() / "workspace");
  ASSERT_TRUE(cp.wait_frames(0, 1, 60s)) << test::client_log(home.path());
  const long connected = test::peak_kib(c.process->pid());
  const long resident = test::resident_kib(c.process->pid());
  int id = 0;
  // Twelve refused frames of 8 MiB at once (some 290 MiB before).
  const std::string dense = empty_maps((std::size_t{8} << 20) / 3);
  for (int k = 0; k < 12; ++k) {
    cp.send_text(0, "{\"id\":" + std::to_string(++id) + R"(,"method":"exec.run","params":{"program":"true"},"x":)" +
                        dense + "}");
  }
  // A dense frame of 32 MiB (indexed whole before it was refused).
  std::string zeros = "[0";
  zeros.reserve(std::size_t{32} << 20);
  while (zeros.size() < (std::size_t{32} << 20)) zeros += ",0";
  cp.send_text(0, "{\"id\":" + std::to_string(++id) + R"(,"method":"ping","params":)" + zeros + "]}");
  zeros = {};
  for (int k = 1; k <= id; ++k) {
    auto reply = cp.wait_reply(0, k, 120s);
    ASSERT_TRUE(reply) << k << "\n" << test::client_log(home.path());
    EXPECT_EQ((*reply)["error"]["message"], "请求无法读取: more than 262144 values in one document") << k;
  }
  // Long keys read whole, one at a time: some 30 MiB each (within the
  // values' bound, the sanitizer build's kept memory beside them); the pool
  // threads kept what each took, and the idle client most of it.
  const std::string keys = test::long_keys(json::kMaxValues / 2, 240);
  for (int k = 0; k < 4; ++k) {
    cp.send_text(0, "{\"id\":" + std::to_string(++id) + R"(,"method":"ping","params":)" + keys + "}");
    auto reply = cp.wait_reply_text(0, id, 120s);
    ASSERT_TRUE(reply) << id << "\n" << test::client_log(home.path());
    EXPECT_EQ(*reply, "{\"id\":" + std::to_string(id) + R"(,"result":{"pong":true}})");
  }
  EXPECT_LT(test::peak_kib(c.process->pid()) - connected, 256 << 10) << "peak growth in KiB";
  if (!VT_SESSION_BOUND_SANITIZED) {
    EXPECT_TRUE(test::eventually([&] { return test::resident_kib(c.process->pid()) - resident < 64 << 10; }, 30s))
        << "resident growth in KiB: " << test::resident_kib(c.process->pid()) - resident;
  }
  c.process->signal(SIGTERM);
  EXPECT_EQ(c.process->wait(30s), 0);
}

}  // namespace
}  // namespace vt
