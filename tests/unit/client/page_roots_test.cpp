#include "src/client/page_roots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace {

using vt::client::ClientConfig;
using vt::client::lookup_page_root;
using vt::client::register_page_roots;
using vt::client::set_page_root;

ClientConfig with_roots(std::unordered_map<std::string, std::string> roots) {
  ClientConfig c;
  c.page_roots = std::move(roots);
  return c;
}

// The registry is process-wide and other tests fill it; the "threadsafe"
// death-test style re-runs this test in a fresh process.
TEST(PageRoots, EmptyBeforeAnyRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool empty = lookup_page_root("default").empty() && vt::client::page_roots_json().empty();
        std::_Exit(empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PageRoots, RegistrationMergesAndReplacesButNeverRemoves) {
  register_page_roots(with_roots({{"m-a", "/first"}}));
  register_page_roots(with_roots({{"m-b", "/b"}}));
  EXPECT_EQ(lookup_page_root("m-a"), "/first");
  EXPECT_EQ(lookup_page_root("m-b"), "/b");

  register_page_roots(with_roots({{"m-a", "/second"}}));
  EXPECT_EQ(lookup_page_root("m-a"), "/second");
  register_page_roots(with_roots({}));
  EXPECT_EQ(lookup_page_root("m-b"), "/b");

  set_page_root("m-b", "/set");
  EXPECT_EQ(lookup_page_root("m-b"), "/set");
  set_page_root("m-c", "/new");
  EXPECT_EQ(lookup_page_root("m-c"), "/new");
}

TEST(PageRoots, KeysCompareExactlyAndEmptyRootLooksMissing) {
  register_page_roots(with_roots({{"k-default", "/d"}, {"k-empty", ""}}));
  for (const char* miss : {"K-default", "k-default ", " k-default", "k-defaul", "k-empty", "k-absent", ""}) {
    EXPECT_EQ(lookup_page_root(miss), "") << '"' << miss << '"';
  }
  EXPECT_EQ(lookup_page_root("k-default"), "/d");
}

TEST(PageRoots, DefaultPageStandsInForAnEmptyName) {
  EXPECT_EQ(vt::client::page_or_default(""), "default");
  EXPECT_EQ(vt::client::page_or_default("x"), "x");
  set_page_root("default", "/ws");
  EXPECT_EQ(lookup_page_root(vt::client::page_or_default("")), "/ws");
  EXPECT_EQ(lookup_page_root("Default"), "");
}

TEST(PageRoots, WholeMapLeavesInByteOrder) {
  register_page_roots(with_roots({{"o-b", "/2"}, {"o-B", "/3"}, {"o-a", "/1"}}));
  auto j = vt::client::page_roots_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    if (k.starts_with("o-")) keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"o-B", "o-a", "o-b"}));
  EXPECT_EQ(j["o-a"], "/1");
}

TEST(PageRoots, ReadersNeverSeeAHalfWrittenRoot) {
  const std::string one(256, '1');
  const std::string two(256, '2');
  set_page_root("race", one);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> written{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // One read per write, as it lands: the lock lets readers in ahead of
      // a waiting writer, and four that never pause would hold the writes
      // off for as long as they overlap.
      int seen = -1;
      while (!stop.load()) {
        const int now = written.load();
        if (now == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = now;
        std::string r = lookup_page_root("race");
        if (r != one && r != two) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0)
      set_page_root("race", i % 4 == 0 ? one : two);
    else
      register_page_roots(with_roots({{"race", i % 4 == 1 ? two : one}, {"race-" + std::to_string(i % 7), "/x"}}));
    written.fetch_add(1);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// The folder a root names is held from when it is set: registering the
// same text again (every configuration save does) keeps it, so a folder
// put in its place meanwhile is not taken for the root; setting it anew
// takes the folder there now.
TEST(PageRoots, ARootIsHeldAsTheFolderItNamedWhenItWasSet) {
  namespace fs = std::filesystem;
  vt::test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "ws";
  fs::create_directories(root);
  set_page_root("held", root.string());
  const auto first = vt::client::page_root_entry("held").held;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->canonical, root.string());

  fs::rename(root, tmp.path() / "was");
  fs::create_directories(root);
  register_page_roots(with_roots({{"held", root.string()}}));
  auto kept = vt::client::page_root_entry("held").held;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->inode, first->inode);

  set_page_root("held", root.string());
  auto now = vt::client::page_root_entry("held").held;
  ASSERT_TRUE(now);
  EXPECT_NE(now->inode, first->inode);

  // A root that names no folder yet is held once it does.
  set_page_root("later", (tmp.path() / "later").string());
  EXPECT_FALSE(vt::client::page_root_entry("later").held);
  fs::create_directories(tmp.path() / "later");
  EXPECT_TRUE(vt::client::page_root_entry("later").held);
}

}  // namespace
