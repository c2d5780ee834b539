// The real client's memory while it answers file methods that could hold a
// great deal: a large file.read, and a recursive listing of long names past
// its bound. Judged by the client process's own peak (VmHWM), against its
// peak once connected; the session answers afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "platform/fd.hpp"
#include "runtime/base64.hpp"
#include "runtime/json.hpp"
#include "src/link/ws_client.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

// The sanitizer build's allocator keeps freed blocks resident for a while
// (its quarantine, switched off for the client here) and adds a shadow of
// an eighth of what is held.
#if defined(__SANITIZE_ADDRESS__)
#define VT_FILE_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_FILE_MEMORY_SANITIZED 1
#endif
#endif
#ifndef VT_FILE_MEMORY_SANITIZED
#define VT_FILE_MEMORY_SANITIZED 0
#endif

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a loaded sanitizer build may take for a reply of this size.
constexpr std::chrono::seconds kLargeReplyWait = 5min;

// The most the client's peak may rise for holding `held` bytes and a
// `constant` beside them.
constexpr std::size_t ceiling(std::size_t held, std::size_t constant) {
  return held + (VT_FILE_MEMORY_SANITIZED ? held / 8 : 0) + constant;
}

// `size` bytes of noise from `seed` (a multiple of eight).
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The client in a throwaway profile whose default page's workspace is
// <profile>/ws, connected to the fake and answering.
class ClientFileMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    cp_.on_http("/api/health", test::HttpReply(204));
    Json cfg{{"ws_url", cp_.ws_url()}, {"token", "t"},  {"refresh_token", ""},
             {"workspace_path", ""},   {"variant", ""}, {"page_roots", {{"default", ws_.string()}}}};
    test::write_text(profile_ / ".config" / "veltrano-client" / "config.json", cfg.dump(2));
    auto env = test::client_env(profile_);
    if (VT_FILE_MEMORY_SANITIZED) env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    client_ = std::make_unique<test::ClientProcess>(VT_CLIENT_BINARY, std::vector<std::string>{"--headless"}, env);
    ASSERT_TRUE(cp_.wait_connections(1, 30s)) << test::client_log(profile_);
    ASSERT_TRUE(answers());
    before_kib_ = static_cast<std::size_t>(test::peak_kib(client_->pid()));
  }
  void TearDown() override {
    client_->signal(SIGTERM);
    EXPECT_EQ(client_->wait(30s), 0);
  }

  bool answers() {
    const std::string id = fmt::format("ping-{}", ++pings_);
    cp_.request(0, id, "ping");
    auto pong = cp_.wait_reply(0, id, 30s);
    return pong && (*pong)["result"] == Json{{"pong", true}};
  }
  // A file.read's reply, judged as text, its result's members in the order
  // the client writes them (parsing replies this large takes the sanitizer
  // build minutes): the content first, the size last, the time of the file
  // between them.
  void expect_whole_read(const std::optional<std::string>& reply, const std::string& id, const std::string& content,
                         std::size_t size) const {
    ASSERT_TRUE(reply) << id << test::client_log(profile_);
    const std::string head = R"({"id":")" + id + R"(","result":{"content":")" + content + R"(","mtime":)";
    const std::string tail = fmt::format(R"(,"size":{}}}}})", size);
    EXPECT_TRUE(reply->starts_with(head)) << reply->substr(0, 300);
    EXPECT_TRUE(reply->ends_with(tail)) << reply->substr(reply->size() - std::min<std::size_t>(reply->size(), 300));
    if (reply->size() > head.size() + tail.size()) {
      const std::string mtime = reply->substr(head.size(), reply->size() - head.size() - tail.size());
      EXPECT_TRUE(!mtime.empty() && mtime.find_first_not_of("0123456789") == std::string::npos) << mtime.substr(0, 100);
    }
  }
  // How far the client's peak rose above its peak once connected.
  std::size_t growth() const { return (static_cast<std::size_t>(test::peak_kib(client_->pid())) - before_kib_) * 1024; }

  test::TempHome home_;
  fs::path profile_ = fs::canonical(home_.path());
  fs::path ws_ = profile_ / "ws";
  // It outlives the longest wait of the tests.
  test::FakeControlPlane cp_{test::FakeControlPlane::Options{std::nullopt, 2 * kLargeReplyWait}};
  std::unique_ptr<test::ClientProcess> client_;
  std::size_t before_kib_ = 0;
  int pings_ = 0;
};

TEST_F(ClientFileMemory, AReadCostsAboutItsReply) {
  constexpr std::size_t kFileBytes = 64 * kMiB;
  std::string bytes = noise(kFileBytes, 3);
  test::write_text(ws_ / "big.bin", bytes);
  const std::string content = base64::encode(bytes);
  bytes = std::string();

  cp_.request(0, "read", "file.read", Json{{"path", "big.bin"}});
  expect_whole_read(cp_.wait_reply_text(0, "read", kLargeReplyWait), "read", content, kFileBytes);
  // The reply's text and a few MiB, not the file's bytes beside it.
  const std::size_t reply_bytes = content.size();
  EXPECT_LE(growth(), ceiling(reply_bytes, 16 * kMiB)) << "reply " << reply_bytes / kMiB << " MiB";
  EXPECT_TRUE(answers());
}

// Eight reads of one large file at once: their replies take turns in the
// session's room for replies (three of these fit in it), each is answered
// whole, and the peak is those three, not eight replies.
TEST_F(ClientFileMemory, ConcurrentReadsTakeTurnsWithinTheSessionsRoomForReplies) {
  constexpr std::size_t kFileBytes = 24 * kMiB;
  constexpr int kReads = 8;
  std::string bytes = noise(kFileBytes, 5);
  test::write_text(ws_ / "big.bin", bytes);
  const std::string content = base64::encode(bytes);
  bytes = std::string();

  for (int i = 0; i < kReads; ++i) cp_.request(0, fmt::format("read-{}", i), "file.read", Json{{"path", "big.bin"}});
  for (int i = 0; i < kReads; ++i) {
    const std::string id = fmt::format("read-{}", i);
    expect_whole_read(cp_.wait_reply_text(0, id, kLargeReplyWait), id, content, kFileBytes);
  }
  // The replies that fit in the room together (each with room for its
  // envelope), and a few MiB: a reply is let go as it is written, before
  // the next read's is built.
  const std::size_t at_once = link::kMaxReservedReplyBytes / (content.size() + json::kReplyTextRoom) * content.size();
  EXPECT_LE(growth(), ceiling(at_once, 16 * kMiB)) << "eight replies of " << content.size() / kMiB << " MiB";
  EXPECT_TRUE(answers());
}

// A chain of folders with names of 240 bytes, the last holding `links`
// hard links: every entry's relative path is about 3.6 KiB long.
void make_long_names(const fs::path& top, int links) {
  fs::path deep = top;
  for (int i = 0; i < 15; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  fs::create_directories(deep);
  test::write_text(deep / "0", "");
  platform::UniqueFd dir(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int i = 1; i < links; ++i) {
    ASSERT_EQ(::linkat(dir.get(), "0", dir.get(), std::to_string(i).c_str(), 0), 0) << i;
  }
}

TEST_F(ClientFileMemory, AListingOfLongNamesStopsAtItsBoundOfBytes) {
  // About 84 MiB of names, well under the bound on entries.
  make_long_names(ws_ / "long", 24000);
  cp_.request(0, "list", "dir.list", Json{{"path", "long"}, {"recursive", true}});
  auto reply = cp_.wait_reply(0, "list", kLargeReplyWait);
  ASSERT_TRUE(reply) << test::client_log(profile_);
  EXPECT_EQ((*reply)["error"]["message"], "读取目录失败: 目录条目名称总长超过 64 MiB，已停止列出，请缩小范围")
      << reply->dump().substr(0, 300);
  // The names held up to the bound, and what holding them costs.
  EXPECT_LE(growth(), ceiling(64 * kMiB, 32 * kMiB));
  EXPECT_TRUE(answers());
}

// Eight recursive listings of long names at once: each reserves room for
// what its reply costs before it builds it, so they take turns within the
// session's room for replies instead of each holding its reply at once;
// each is answered whole.
TEST_F(ClientFileMemory, ConcurrentListingsTakeTurnsWithinTheSessionsRoomForReplies) {
  constexpr int kLinks = 6000;  // about 21 MiB of names
  constexpr int kListings = 8;
  make_long_names(ws_ / "long", kLinks);
  for (int i = 0; i < kListings; ++i) {
    cp_.request(0, fmt::format("list-{}", i), "dir.list", Json{{"path", "long"}, {"recursive", true}});
  }
  for (int i = 0; i < kListings; ++i) {
    auto reply = cp_.wait_reply(0, fmt::format("list-{}", i), kLargeReplyWait);
    ASSERT_TRUE(reply) << i << test::client_log(profile_);
    ASSERT_TRUE((*reply)["result"].is_object()) << reply->dump().substr(0, 300);
    EXPECT_EQ((*reply)["result"]["files"].size(), std::size_t{kLinks}) << i;
    EXPECT_EQ((*reply)["result"]["dirs"].size(), 15u) << i;
  }
  // What the room lets be built at once, and a few MiB.
  EXPECT_LE(growth(), ceiling(link::kMaxReservedReplyBytes, 32 * kMiB));
  EXPECT_TRUE(answers());
}

// Reads of 1-byte files queued behind a read larger than the session's
// room, the files grown to 64 MiB while they wait: none reads more than
// the room it reserved for the size it measured. Each is answered with
// the file whole as it was measured, or with the error that it grew.
TEST_F(ClientFileMemory, AReadQueuedWhileItsFileGrowsTakesNoMoreThanItsRoom) {
  constexpr std::size_t kBigBytes = 97 * kMiB;  // its reply is past the room alone
  constexpr std::size_t kGrownBytes = 64 * kMiB;
  constexpr int kSmall = 4;
  std::string bytes = noise(kBigBytes, 7);
  test::write_text(ws_ / "big.bin", bytes);
  const std::size_t big_reply = base64::encoded_size(kBigBytes);
  ASSERT_GT(big_reply, link::kMaxReservedReplyBytes);
  bytes = std::string();
  for (int i = 0; i < kSmall; ++i) test::write_text(ws_ / fmt::format("g{}", i), "x");

  cp_.request(0, "big", "file.read", Json{{"path", "big.bin"}});
  for (int i = 0; i < kSmall; ++i)
    cp_.request(0, fmt::format("g{}", i), "file.read", Json{{"path", fmt::format("g{}", i)}});
  // Measured by now: these take the same path on the blocking pool after them.
  for (int i = 0; i < kSmall; ++i)
    cp_.request(0, fmt::format("s{}", i), "file.stat", Json{{"path", fmt::format("g{}", i)}});
  for (int i = 0; i < kSmall; ++i)
    ASSERT_TRUE(cp_.wait_reply(0, fmt::format("s{}", i), 60s)) << test::client_log(profile_);
  for (int i = 0; i < kSmall; ++i) {
    ASSERT_EQ(::truncate((ws_ / fmt::format("g{}", i)).c_str(), static_cast<off_t>(kGrownBytes)), 0);
  }

  auto big = cp_.wait_reply_text(0, "big", kLargeReplyWait);
  ASSERT_TRUE(big) << test::client_log(profile_);
  EXPECT_TRUE(big->starts_with(R"({"id":"big","result":{"content":")")) << big->substr(0, 300);
  EXPECT_GT(big->size(), big_reply);
  big = std::nullopt;
  for (int i = 0; i < kSmall; ++i) {
    auto reply = cp_.wait_reply(0, fmt::format("g{}", i), kLargeReplyWait);
    ASSERT_TRUE(reply) << i << test::client_log(profile_);
    if (reply->contains("error")) {
      EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with("读取失败: 文件在等待读取期间变大"))
          << reply->dump();
      continue;
    }
    const Json& r = (*reply)["result"];
    // Measured before it grew (the file then read whole as measured) or after.
    const std::size_t size = r["size"].get<std::size_t>();
    EXPECT_TRUE(size == 1 || size == kGrownBytes) << size;
    EXPECT_EQ(r["content"].get_ref<const std::string&>().size(), base64::encoded_size(size));
  }
  // The large reply alone and a few MiB: no grown read beside it or after it.
  EXPECT_LE(growth(), ceiling(big_reply, 24 * kMiB)) << "large reply " << big_reply / kMiB << " MiB";
  EXPECT_TRUE(answers());
}

}  // namespace
}  // namespace vt
