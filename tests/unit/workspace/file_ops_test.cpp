// The workspace file methods: first driven directly with a grant store of
// the test's own (manual clock) and a stand-in host environment, then a
// few through the client's session to a fake control plane, as the control
// plane reaches them.
#include "src/workspace/file_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base64.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/dir_listing.hpp"
#include "tests/support/client_session.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_text;
using test::write_text;

std::string os_text(int err) { return os_error_text(err); }

// What the grant flow needs of the application, answered by the test.
class StubEnv final : public host::HostEnv {
 public:
  explicit StubEnv(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> home_dir() const override { return home_; }
  std::string app_name() const override { return "veltrano"; }
  std::vector<std::string> sandbox_rules() const override {
    std::lock_guard lk(mu_);
    return extra_;
  }
  host::RootCheck validate_grant_root(const std::vector<std::string>& c) const override { return {c, {}}; }
  void append_audit(const nlohmann::json& record) const override {
    std::lock_guard lk(mu_);
    audits_.push_back(record);
  }
  host::GrantSwitches grant_switches() const override { return {}; }
  void ask_grant_native(const host::PendingGrantView&, std::function<void(bool)> on_answer) const override {
    on_answer(false);
  }

  void set_extra(std::vector<std::string> extra) {
    std::lock_guard lk(mu_);
    extra_ = std::move(extra);
  }
  std::size_t audits() const {
    std::lock_guard lk(mu_);
    return audits_.size();
  }

 private:
  fs::path home_;
  mutable std::mutex mu_;
  std::vector<std::string> extra_;
  mutable std::vector<nlohmann::json> audits_;
};

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    fs::create_directories(outside_);
    client::set_page_root("default", ws_.string());
  }
  void TearDown() override { EXPECT_EQ(store_.grant_queue_len(), 0u) << "a question was left waiting"; }

  GrantGate gate() { return GrantGate{&store_, env_}; }

 public:
  std::future<Result<Json>> start_for_test(const std::string& method, Json params) {
    return start(method, std::move(params));
  }

 protected:
  std::future<Result<Json>> start(const std::string& method, Json params) {
    return boost::asio::co_spawn(rt_.context(), file_op(method, std::move(params), gate(), {}, rt_),
                                 boost::asio::use_future);
  }
  Result<Json> call(const std::string& method, Json params, std::chrono::milliseconds wait = test::kWait) {
    auto f = start(method, std::move(params));
    if (f.wait_for(wait) != std::future_status::ready) {
      ADD_FAILURE() << method << " did not answer";
      return fail("no answer");
    }
    return f.get();
  }
  Json ok(const std::string& method, Json params, std::chrono::milliseconds wait = test::kWait) {
    auto r = call(method, params, wait);
    EXPECT_TRUE(r) << method << " " << params.dump() << ": " << r.error();
    return r.value_or(Json());
  }
  // The method with a reply room: `room` is told each reservation (the
  // test may change the tree meanwhile, as a waiting request's would be).
  Result<Json> call_with_room(const std::string& method, Json params, std::function<void(std::size_t)> room) {
    auto row = std::find_if(file_methods().begin(), file_methods().end(),
                            [&](const FileMethod& m) { return m.name == method; });
    EXPECT_NE(row, file_methods().end());
    ReplyRoom reply_room = [room = std::move(room)](std::size_t bytes) -> boost::asio::awaitable<void> {
      room(bytes);
      co_return;
    };
    auto f = boost::asio::co_spawn(rt_.context(), file_op(*row, std::move(params), gate(), {}, rt_, reply_room),
                                   boost::asio::use_future);
    if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << method << " did not answer";
      return fail("no answer");
    }
    return f.get();
  }
  std::string err(const std::string& method, Json params, std::chrono::milliseconds wait = test::kWait) {
    auto r = call(method, params, wait);
    EXPECT_FALSE(r) << method << " " << params.dump() << " answered " << r->dump();
    return r ? std::string() : r.error();
  }

  test::TempHome home_;
  fs::path root_ = fs::canonical(home_.path());
  fs::path ws_ = root_ / "ws";
  fs::path outside_ = root_ / "outside";
  fs::path trash_ = root_ / ".local" / "share" / "Trash";
  ManualClock clock_;
  host::GrantStore store_{clock_};
  std::shared_ptr<StubEnv> env_ = std::make_shared<StubEnv>(root_);
  Runtime rt_{2, 2};
};

TEST_F(FileOps, PageRootMethodAndPathAreCheckedInThatOrder) {
  write_text(ws_ / "a.txt", "a");
  struct Case {
    const char* method;
    Json params;
    std::string error;  // empty: answers {"exists": true}
  } cases[] = {
      {"file.exists", Json{{"path", "a.txt"}}, ""},
      {"file.exists", Json{{"page", ""}, {"path", "a.txt"}}, ""},
      {"file.exists", Json{{"page", 7}, {"path", "a.txt"}}, ""},
      {"file.exists", Json{{"page", "nosuch"}, {"path", "a.txt"}}, "客户端未配置工作区路径（page=nosuch）"},
      {"file.exists", Json{{"page", " default"}, {"path", "a.txt"}}, "客户端未配置工作区路径（page= default）"},
      {"file.bogus", Json{{"page", "nosuch"}}, "客户端未配置工作区路径（page=nosuch）"},
      {"file.bogus", Json{{"path", "a.txt"}}, "未知指令: file.bogus"},
      {"file.read", Json::array({"a.txt"}), "缺少 path 参数"},
      {"file.read", Json{{"path", 1}}, "缺少 path 参数"},
      {"file.write", Json{{"content", ""}}, "缺少 path 参数"},
      {"file.stat", Json(nullptr), "缺少 path 参数"},
      {"file.exists", Json::object(), "缺少 path 参数"},
      {"file.delete", Json{{"path", nullptr}}, "缺少 path 参数"},
      {"dir.mkdir", Json{{"path", Json::array()}}, "缺少 path 参数"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.params.dump() << ": " << r.error();
      EXPECT_EQ(*r, (Json{{"exists", true}})) << c.params.dump();
    } else {
      ASSERT_FALSE(r) << c.method << " " << c.params.dump();
      EXPECT_EQ(r.error(), c.error) << c.method << " " << c.params.dump();
    }
  }
}

TEST_F(FileOps, WhatIsWrittenReadsBackByteForByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string big(300000, '\x5a');
  for (const std::string& bytes : {all, big, std::string("x"), std::string()}) {
    const std::string content = base64::encode(bytes);
    EXPECT_EQ(ok("file.write", Json{{"path", "deep/er/f.bin"}, {"content", content}}), (Json{{"size", bytes.size()}}));
    Json r = ok("file.read", Json{{"path", "deep/er/f.bin"}});
    EXPECT_TRUE(r["content"] == content);
    EXPECT_EQ(r["size"], bytes.size());
    EXPECT_EQ(read_text(ws_ / "deep" / "er" / "f.bin"), bytes);
  }
  Json st = ok("file.stat", Json{{"path", "deep/er/f.bin"}});
  EXPECT_EQ(st["size"], 0u);
  EXPECT_EQ(st["is_dir"], false);
}

TEST_F(FileOps, ContentIsCheckedBeforeAnyQuestion) {
  // The outside target would be asked; the content is refused first.
  const std::string outside = (outside_ / "x.txt").string();
  struct Case {
    Json content;
    const char* error;
  } cases[] = {
      {Json(nullptr), "缺少 content 参数"},  {Json(12), "缺少 content 参数"},      {"YWJ", "content 不是合法 base64"},
      {"YQ", "content 不是合法 base64"},     {" YQ==", "content 不是合法 base64"}, {"YR==", "content 不是合法 base64"},
      {"YQ==\n", "content 不是合法 base64"}, {"Y=Q=", "content 不是合法 base64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("file.write", Json{{"path", outside}, {"content", c.content}}), c.error) << c.content.dump();
  }
  Json no_content{{"path", outside}};
  EXPECT_EQ(err("file.write", no_content), "缺少 content 参数");
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_EQ(env_->audits(), 0u);
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(FileOps, OnlyRegularFilesAreReadAndNothingBlocks) {
  fs::create_directories(ws_ / "folder");
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("gone", ws_ / "broken");
  client::set_page_root("dev", "/dev");
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json{{"path", "folder"}}, "读取失败: " + os_text(EISDIR)},
      {Json{{"path", "pipe"}}, "读取失败: " + os_text(EINVAL)},
      {Json{{"path", "missing"}}, "读取失败: " + os_text(ENOENT)},
      {Json{{"path", "broken"}}, "读取失败: " + os_text(ENOENT)},
      {Json{{"page", "dev"}, {"path", "/dev/zero"}}, "读取失败: " + os_text(EINVAL)},
      {Json{{"page", "dev"}, {"path", "null"}}, "读取失败: " + os_text(EINVAL)},
  };
  for (const auto& c : cases) EXPECT_EQ(err("file.read", c.params), c.error) << c.params.dump();
  // Writes refuse them the same way, and leave them as they were.
  EXPECT_EQ(err("file.write", Json{{"path", "pipe"}, {"content", "eA=="}}), "写入失败: " + os_text(EINVAL));
  EXPECT_EQ(err("file.write", Json{{"path", "folder"}, {"content", "eA=="}}), "写入失败: " + os_text(EISDIR));
  EXPECT_TRUE(fs::is_fifo(ws_ / "pipe"));
}

TEST_F(FileOps, TimesAreWholeSecondsAndNeverBefore1970) {
  write_text(ws_ / "old.txt", "old");
  write_text(ws_ / "new.txt", "new!");
  fs::create_directories(ws_ / "sub");
  fs::create_directory_symlink("sub", ws_ / "to-sub");
  auto set_mtime = [](const fs::path& p, long secs, long nanos) {
    timespec times[2] = {{0, UTIME_OMIT}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  set_mtime(ws_ / "old.txt", -86400, 0);
  set_mtime(ws_ / "new.txt", 1700000000, 999999999);
  set_mtime(ws_ / "sub", 1600000000, 0);

  EXPECT_EQ(ok("file.stat", Json{{"path", "old.txt"}}), (Json{{"is_dir", false}, {"mtime", 0}, {"size", 3}}));
  EXPECT_EQ(ok("file.read", Json{{"path", "old.txt"}})["mtime"], 0);
  EXPECT_EQ(ok("file.stat", Json{{"path", "new.txt"}}), (Json{{"is_dir", false}, {"mtime", 1700000000}, {"size", 4}}));
  EXPECT_EQ(ok("file.read", Json{{"path", "new.txt"}})["mtime"], 1700000000);
  // Links are followed; a folder's size is 0.
  EXPECT_EQ(ok("file.stat", Json{{"path", "to-sub"}}), (Json{{"is_dir", true}, {"mtime", 1600000000}, {"size", 0}}));
  EXPECT_EQ(ok("file.stat", Json{{"path", ws_.string()}})["is_dir"], true);
  EXPECT_EQ(err("file.stat", Json{{"path", "missing"}}), "stat 失败: " + os_text(ENOENT));
}

TEST_F(FileOps, ExistsChecksWithoutAskingAndAnyGrantCounts) {
  write_text(ws_ / "in.txt", "i");
  write_text(outside_ / "out.txt", "o");
  const std::string out = (outside_ / "out.txt").string();
  EXPECT_EQ(ok("file.exists", Json{{"path", "in.txt"}}), (Json{{"exists", true}}));
  EXPECT_EQ(ok("file.exists", Json{{"path", "nope.txt"}}), (Json{{"exists", false}}));
  EXPECT_EQ(ok("file.exists", Json{{"path", "../outside/out.txt"}}), (Json{{"exists", false}}));
  EXPECT_EQ(ok("file.exists", Json{{"path", out}}), (Json{{"exists", false}}));
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_EQ(env_->audits(), 0u);

  // A grant of another operation, or an extra root, covers it.
  store_.merge_session_grant(outside_.string(), host::GrantOp::Delete);
  EXPECT_EQ(ok("file.exists", Json{{"path", out}}), (Json{{"exists", true}}));
  (void)store_.clear_session_grants();
  env_->set_extra({outside_.string()});
  EXPECT_EQ(ok("file.exists", Json{{"path", out}}), (Json{{"exists", true}}));
}

TEST_F(FileOps, FoldersAreMadeWithTheirParents) {
  write_text(ws_ / "file", "f");
  EXPECT_EQ(ok("dir.mkdir", Json{{"path", "a/b/c"}}), (Json{{"path", "a/b/c"}, {"success", true}}));
  EXPECT_TRUE(fs::is_directory(ws_ / "a" / "b" / "c"));
  EXPECT_EQ(ok("dir.mkdir", Json{{"path", "a/b"}}), (Json{{"path", "a/b"}, {"success", true}}));
  EXPECT_EQ(err("dir.mkdir", Json{{"path", "file/sub"}}).rfind("创建目录失败: ", 0), 0u);
  EXPECT_EQ(err("file.write", Json{{"path", "file/sub/x.txt"}, {"content", ""}}).rfind("创建目录失败: ", 0), 0u);
  // An empty content writes an empty file over an existing one.
  write_text(ws_ / "a" / "full.txt", "full");
  EXPECT_EQ(ok("file.write", Json{{"path", "a/full.txt"}, {"content", ""}}), (Json{{"size", 0}}));
  EXPECT_EQ(read_text(ws_ / "a" / "full.txt"), "");
}

// The order of a recursive listing: a folder's own entries in listing
// order, then the walk goes on in the subfolder found last.
std::vector<std::string> walk_order(const fs::path& top) {
  std::vector<std::string> found;
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    fs::path cur = stack.back();
    stack.pop_back();
    for (const auto& e : fs::directory_iterator(cur)) {
      found.push_back(e.path().lexically_relative(top).string());
      if (e.is_directory()) stack.push_back(e.path());
    }
  }
  return found;
}

TEST_F(FileOps, RecursiveListingKeepsTheWalkOrderWithSlashNames) {
  write_text(ws_ / "a" / "a1", "");
  write_text(ws_ / "b", "");
  write_text(ws_ / "c" / "c1", "");
  write_text(ws_ / "docs" / "notes" / "a.md", "");
  fs::create_directories(ws_ / "docs" / "empty");
  std::vector<std::string> dirs, files;
  for (const auto& name : walk_order(ws_)) (fs::is_directory(ws_ / name) ? dirs : files).push_back(name);
  EXPECT_EQ(ok("dir.list", Json{{"recursive", true}}), (Json{{"dirs", dirs}, {"files", files}}));
  EXPECT_NE(std::find(files.begin(), files.end(), "docs/notes/a.md"), files.end());
}

TEST_F(FileOps, FlatListingClassifiesByWhatLinksLeadTo) {
  fs::create_directories(ws_ / "sub" / "inner");
  write_text(ws_ / "sub" / "f.txt", "");
  fs::create_directory_symlink("inner", ws_ / "sub" / "to-inner");
  fs::create_symlink("nowhere", ws_ / "sub" / "broken");
  ASSERT_EQ(::mkfifo((ws_ / "sub" / "pipe").c_str(), 0600), 0);
  write_text(ws_ / "sub" / std::string("bad\xff", 4), "");
  Json r = ok("dir.list", Json{{"path", "sub"}, {"recursive", "true"}});
  auto as_set = [](const Json& list) { return std::set<std::string>(list.begin(), list.end()); };
  EXPECT_EQ(as_set(r["dirs"]), (std::set<std::string>{"inner", "to-inner"}));
  EXPECT_EQ(as_set(r["files"]), (std::set<std::string>{"f.txt", "broken", "pipe", "bad\xEF\xBF\xBD"}));
}

TEST_F(FileOps, ListingWithoutAUsablePathListsTheRoot) {
  write_text(ws_ / "top.txt", "");
  const Json want{{"dirs", Json::array()}, {"files", {"top.txt"}}};
  for (const Json& params : {Json::object(), Json{{"path", 3}}, Json{{"path", ""}}, Json{{"path", " \t\u3000"}},
                             Json{{"path", ws_.string()}}}) {
    EXPECT_EQ(ok("dir.list", params), want) << params.dump();
  }
}

TEST_F(FileOps, AFolderThatCannotBeListedFailsFlatAndIsEmptyRecursive) {
  write_text(ws_ / "plain", "");
  const Json empty{{"dirs", Json::array()}, {"files", Json::array()}};
  struct Case {
    const char* path;
    int err;
  } cases[] = {{"missing", ENOENT}, {"plain", ENOTDIR}};
  for (const auto& c : cases) {
    EXPECT_EQ(err("dir.list", Json{{"path", c.path}}), "读取目录失败: " + os_text(c.err)) << c.path;
    EXPECT_EQ(ok("dir.list", Json{{"path", c.path}, {"recursive", true}}), empty) << c.path;
  }
}

TEST_F(FileOps, ALinkLoopIsListedOnceAndTheWalkEnds) {
  write_text(ws_ / "a" / "f", "");
  fs::create_directory_symlink(ws_, ws_ / "a" / "up");
  fs::create_directories(ws_ / "b");
  fs::create_directory_symlink("../a", ws_ / "b" / "to-a");
  Json r = ok("dir.list", Json{{"recursive", true}});
  auto as_set = [](const Json& list) { return std::multiset<std::string>(list.begin(), list.end()); };
  // Each folder is entered once: "up" leads back to the listed folder and
  // b/to-a to a, already entered, so both are listed without being entered.
  EXPECT_EQ(as_set(r["dirs"]), (std::multiset<std::string>{"a", "b", "a/up", "b/to-a"}));
  EXPECT_EQ(as_set(r["files"]), (std::multiset<std::string>{"a/f"}));
}

// A chain of `depth` folders named "d" beneath `top`, made and taken down
// a level at a time by descriptor: its deep paths are past what a path
// call takes. The file "f" sits in the deepest folder.
void make_chain(const fs::path& top, int depth) {
  int cur = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(cur, "d", 0700), 0) << i;
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    ASSERT_GE(next, 0) << i;
    cur = next;
  }
  const int f = ::openat(cur, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(cur);
  ASSERT_GE(f, 0);
  ::close(f);
}

void remove_chain(const fs::path& top) {
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The chain below "d" moves up a level, and "d" goes, until "d" is the last.
  while (::renameat(fd, "d/d", fd, "rest") == 0) {
    ASSERT_EQ(::unlinkat(fd, "d", AT_REMOVEDIR), 0);
    ASSERT_EQ(::renameat(fd, "rest", fd, "d"), 0);
  }
  ::unlinkat(fd, "d/f", 0);
  ::unlinkat(fd, "d", AT_REMOVEDIR);
  ::close(fd);
}

// Relative paths past the system's path limit are listed like any other:
// the walk opens each folder beneath the one that holds it.
TEST_F(FileOps, ARecursiveListingListsAChainDeeperThanAPathCanName) {
  constexpr int kDepth = 3000;
  make_chain(ws_, kDepth);
  Json r = ok("dir.list", Json{{"recursive", true}});
  remove_chain(ws_);
  std::string deepest = "d";
  for (int i = 1; i < kDepth; ++i) deepest += "/d";
  ASSERT_EQ(r["dirs"].size(), std::size_t{kDepth});
  EXPECT_EQ(r["dirs"].back(), deepest);
  EXPECT_EQ(r["files"], Json::array({deepest + "/f"}));
}

using test::FolderSwapper;

// Many requests at once, each one's answer handed to `check`.
template <class Check>
void burst(FileOps& t, int count, const std::function<std::pair<std::string, Json>(int)>& request, Check check) {
  constexpr int kAtOnce = 16;
  for (int done = 0; done < count; done += kAtOnce) {
    std::vector<std::future<Result<Json>>> waiting;
    for (int i = done; i < std::min(count, done + kAtOnce); ++i) {
      auto [method, params] = request(i);
      waiting.push_back(t.start_for_test(method, params));
    }
    for (auto& f : waiting) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      check(f.get());
    }
  }
}

// Reads of `folder`/secret.txt and writes of new files beside it, `count`
// of each in bursts: every read that succeeds saw the file inside.
void read_and_write_in_bursts(FileOps& t, int count, const std::string& folder) {
  burst(
      t, count,
      [&](int) {
        return std::pair{std::string("file.read"), Json{{"path", folder + "/secret.txt"}}};
      },
      [](const Result<Json>& r) {
        if (r) {
          EXPECT_EQ((*r)["content"], base64::encode("inside"));
        }
      });
  burst(
      t, count,
      [&](int i) {
        return std::pair{std::string("file.write"),
                         Json{{"path", folder + "/w" + std::to_string(i) + ".txt"}, {"content", "eA=="}}};
      },
      [](const Result<Json>&) {});
}

TEST_F(FileOps, AFolderSwappedForALinkAfterTheJudgementLeadsNowhereOutside) {
  write_text(ws_ / "real" / "secret.txt", "inside");
  write_text(ws_ / "real" / "inner" / "in.txt", "");
  write_text(outside_ / "secret.txt", "OUTSIDE");
  write_text(outside_ / "leaked-name.txt", "");
  constexpr int kRequests = 600;
  {
    FolderSwapper swapper(ws_ / "real", outside_);
    read_and_write_in_bursts(*this, kRequests, "real");
    burst(
        *this, kRequests,
        [](int) {
          return std::pair{std::string("dir.list"), Json{{"path", "real"}}};
        },
        [](const Result<Json>& r) {
          if (!r) return;
          for (const auto& name : (*r)["files"]) EXPECT_NE(name, "leaked-name.txt");
        });
    EXPECT_GT(swapper.swaps(), 0u);
  }
  for (const auto& e : fs::directory_iterator(outside_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("w")) << "written outside: " << e.path();
  }
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "OUTSIDE");
}

// A name whose link leads into a granted folder is acted on beneath that
// folder as it was judged: a folder in it swapped for a link to a place
// nobody granted never has that place read or written.
TEST_F(FileOps, AFolderSwappedBeneathAGrantedLinkTargetLeadsNowhereElse) {
  const fs::path granted = root_ / "granted";
  write_text(granted / "real" / "secret.txt", "inside");
  write_text(outside_ / "secret.txt", "OUTSIDE");
  fs::create_symlink(granted, ws_ / "to-granted");
  store_.merge_session_grant(granted.string(), host::GrantOp::Read);
  store_.merge_session_grant(granted.string(), host::GrantOp::Write);
  {
    FolderSwapper swapper(granted / "real", outside_);
    read_and_write_in_bursts(*this, 400, "to-granted/real");
    EXPECT_GT(swapper.swaps(), 0u);
  }
  for (const auto& e : fs::directory_iterator(outside_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("w")) << "written outside: " << e.path();
  }
  EXPECT_EQ(read_text(outside_ / "secret.txt"), "OUTSIDE");
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

// file.exists answers from beneath the folder it checked the path under:
// while real is swapped for a link, a name that only the outside folder
// holds is never reported.
TEST_F(FileOps, ExistsUnderAFolderSwapNeverDescribesAnOutsideItem) {
  write_text(ws_ / "real" / "in.txt", "");
  write_text(outside_ / "only-outside.txt", "");
  constexpr int kRequests = 1200;
  int outside_seen = 0;
  {
    FolderSwapper swapper(ws_ / "real", outside_);
    burst(
        *this, kRequests,
        [](int) {
          return std::pair{std::string("file.exists"), Json{{"path", "real/only-outside.txt"}}};
        },
        [&](const Result<Json>& r) {
          ASSERT_TRUE(r) << r.error();
          if ((*r)["exists"] == true) ++outside_seen;
        });
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_EQ(outside_seen, 0);
  EXPECT_EQ(ok("file.exists", Json{{"path", "real/in.txt"}}), (Json{{"exists", true}}));
}

// The workspace root itself swapped for a link to an outside folder while
// requests arrive: whatever each one answers, none reads, lists or writes
// the outside folder.
TEST_F(FileOps, ARootSwappedForALinkIsNeverFollowed) {
  write_text(ws_ / "secret.txt", "inside");
  write_text(outside_ / "secret.txt", "OUTSIDE");
  write_text(outside_ / "leaked-name.txt", "");
  constexpr int kRequests = 600;
  {
    FolderSwapper swapper(ws_, outside_);
    burst(
        *this, kRequests,
        [](int i) {
          switch (i % 4) {
            case 0:
              return std::pair{std::string("file.read"), Json{{"path", "secret.txt"}}};
            case 1:
              return std::pair{std::string("file.write"),
                               Json{{"path", "w" + std::to_string(i) + ".txt"}, {"content", "eA=="}}};
            case 2:
              return std::pair{std::string("dir.list"), Json::object()};
            default:
              return std::pair{std::string("file.exists"), Json{{"path", "leaked-name.txt"}}};
          }
        },
        [](const Result<Json>& r) {
          if (!r) return;
          if (r->contains("content")) {
            EXPECT_EQ((*r)["content"], base64::encode("inside"));
          }
          if (r->contains("files")) {
            for (const auto& name : (*r)["files"]) EXPECT_NE(name, "leaked-name.txt");
          }
          if (r->contains("exists")) {
            EXPECT_EQ((*r)["exists"], false);
          }
        });
    EXPECT_GT(swapper.swaps(), 0u);
  }
  for (const auto& e : fs::directory_iterator(outside_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("w")) << "written outside: " << e.path();
  }
}

// A root that is a link when it is registered (a configuration read at
// start after the folder was replaced, say) is never held, and refused.
TEST_F(FileOps, ARootThatIsALinkWhenRegisteredIsRefused) {
  write_text(outside_ / "a.txt", "OUTSIDE");
  const fs::path linked = root_ / "linked";
  fs::create_directory_symlink(outside_, linked);
  client::register_page_roots([&] {
    client::ClientConfig cfg;
    cfg.page_roots["linked"] = linked.string();
    return cfg;
  }());
  const std::string refused = "工作区目录无法打开：" + linked.string() + "（不存在、不是目录或路径中含链接）";
  EXPECT_EQ(err("file.read", Json{{"page", "linked"}, {"path", "a.txt"}}), refused);
  EXPECT_EQ(err("file.write", Json{{"page", "linked"}, {"path", "b.txt"}, {"content", "eA=="}}), refused);
  EXPECT_EQ(ok("file.exists", Json{{"page", "linked"}, {"path", "a.txt"}}), (Json{{"exists", false}}));
  EXPECT_FALSE(fs::exists(outside_ / "b.txt"));
}

TEST_F(FileOps, ConcurrentWritesOfOneFileLeaveOneWholeContent) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.emplace_back(i % 2 == 0 ? 8 << 20 : 64 << 10, static_cast<char>('a' + i));
  std::vector<std::string> encoded;
  for (const auto& b : bodies) encoded.push_back(base64::encode(b));
  for (int round = 0; round < 12; ++round) {
    burst(
        *this, 12,
        [&](int i) {
          return std::pair{std::string("file.write"), Json{{"path", "one.bin"}, {"content", encoded[i]}}};
        },
        [](const Result<Json>& r) { EXPECT_TRUE(r) << r.error(); });
    const std::string now = read_text(ws_ / "one.bin");
    EXPECT_TRUE(std::find(bodies.begin(), bodies.end(), now) != bodies.end())
        << "round " << round << ": a mix of " << now.size() << " bytes";
  }
}

TEST_F(FileOps, ARecursiveListingEntersEachFolderOnceAndNothingOutside) {
  write_text(outside_ / "o.txt", "");
  fs::create_directory_symlink(outside_, ws_ / "out");
  fs::create_directory_symlink("/sys", ws_ / "sys");
  // A chain of folders each holding two links to the next: walked as
  // links lead, the cost doubles at every level.
  constexpr int kLevels = 24;
  for (int i = 0; i < kLevels; ++i) {
    const fs::path c = ws_ / ("c" + std::to_string(i));
    fs::create_directories(c);
    if (i + 1 < kLevels) {
      fs::create_directory_symlink("../c" + std::to_string(i + 1), c / "x");
      fs::create_directory_symlink("../c" + std::to_string(i + 1), c / "y");
    }
  }
  Json r = ok("dir.list", Json{{"recursive", true}});
  std::set<std::string> dirs(r["dirs"].begin(), r["dirs"].end());
  // The links are listed, the folders behind them entered once.
  EXPECT_TRUE(dirs.contains("out"));
  EXPECT_TRUE(dirs.contains("sys"));
  EXPECT_EQ(dirs.size(), 2u + kLevels + 2u * (kLevels - 1)) << r.dump();
  for (const auto& name : dirs) {
    EXPECT_FALSE(name.starts_with("out/") || name.starts_with("sys/")) << name;
  }
  EXPECT_TRUE(r["files"].empty()) << r.dump();
}

TEST_F(FileOps, ARecursiveListingStopsAtItsBoundWithAClearError) {
  // Hard links make the entries cheap; the bound counts entries, not files.
  for (int d = 0; d < 41; ++d) {
    const fs::path dir = ws_ / ("d" + std::to_string(d));
    write_text(dir / "0", "");
    for (int i = 1; i < 5000; ++i) ASSERT_EQ(::link((dir / "0").c_str(), (dir / std::to_string(i)).c_str()), 0);
  }
  // Listing 200,000 entries takes seconds on a loaded sanitizer build; this
  // is about the bound, so the answer may take its time.
  constexpr std::chrono::minutes kListWait(2);
  EXPECT_EQ(err("dir.list", Json{{"recursive", true}}, kListWait),
            "读取目录失败: 目录条目超过 200000 个，已停止列出，请缩小范围");
  // Below the bound the same tree lists.
  EXPECT_TRUE(ok("dir.list", Json{{"path", "d0"}, {"recursive", true}}, kListWait)["files"].size() == 5000u);
}

// A read reserves its reply's room for the size it measured and never
// reads past it: a file that grew while the read waited for its room fails
// with a clear error, one that shrank is read whole as it now is, and a
// file that reports no size is read within the least room.
TEST_F(FileOps, AReadNeverTakesMoreThanTheRoomItReserved) {
  struct Case {
    const char* name;
    std::size_t before;
    std::size_t after;  // the size the file has once the room is given
    bool grown_error;
  } cases[] = {
      {"same.bin", 3000, 3000, false},
      {"shrunk.bin", 3000, 10, false},
      {"grown.bin", 1, 3 << 20, true},
      {"empty-then-grown.bin", 0, 1 << 20, true},
      {"grown-within-least.bin", 1, 1000, false},
  };
  for (const auto& c : cases) {
    write_text(ws_ / c.name, std::string(c.before, 'a'));
    std::vector<std::size_t> asked;
    auto r = call_with_room("file.read", Json{{"path", c.name}}, [&](std::size_t bytes) {
      asked.push_back(bytes);
      write_text(ws_ / c.name, std::string(c.after, 'b'));
    });
    ASSERT_EQ(asked.size(), 1u) << c.name;
    if (c.grown_error) {
      ASSERT_FALSE(r) << c.name << " read " << (*r)["size"];
      EXPECT_TRUE(r.error().starts_with("读取失败: 文件在等待读取期间变大")) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["size"], c.after) << c.name;
    EXPECT_EQ((*r)["content"], base64::encode(std::string(c.after, 'b'))) << c.name;
    EXPECT_GE(asked[0], base64::encoded_size(c.after)) << c.name;
  }
}

// A listing reserves room for what it measured, once, before its reply is
// built; entries added while it waits are listed when they fit in the
// little room left for growth, and a tree grown past it ends the listing
// with an error rather than a reply larger than its room.
TEST_F(FileOps, AListingIsMeasuredBeforeItIsBuiltAndNeverOutgrowsItsRoom) {
  for (int i = 0; i < 200; ++i) write_text(ws_ / "tree" / ("d" + std::to_string(i % 10)) / std::to_string(i), "");
  for (bool deep : {false, true}) {
    const Json params{{"path", "tree"}, {"recursive", deep}};
    std::vector<std::size_t> asked;
    auto whole = call_with_room("dir.list", params, [&](std::size_t b) { asked.push_back(b); });
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->dump(), ok("dir.list", params).dump());
    ASSERT_EQ(asked.size(), 1u);
    // The names' text three times over, and more.
    EXPECT_GT(asked[0], 3 * whole->dump().size()) << deep;

    auto grown_a_little =
        call_with_room("dir.list", params, [&](std::size_t) { write_text(ws_ / "tree" / "new", ""); });
    ASSERT_TRUE(grown_a_little) << grown_a_little.error();
    const Json& files = (*grown_a_little)["files"];
    EXPECT_NE(std::find(files.begin(), files.end(), "new"), files.end()) << deep;
    fs::remove(ws_ / "tree" / "new");

    auto grown = call_with_room("dir.list", params, [&](std::size_t) {
      for (int i = 0; i < 400; ++i) write_text(ws_ / "tree" / (std::string(200, 'x') + std::to_string(i)), "");
    });
    ASSERT_FALSE(grown) << deep;
    EXPECT_EQ(grown.error(), "读取目录失败: 目录在列出期间变大，超出了为其预留的内存，已停止列出，请重试");
    for (int i = 0; i < 400; ++i) fs::remove(ws_ / "tree" / (std::string(200, 'x') + std::to_string(i)));
  }
}

// The process's limit on descriptors, lowered for a test and set back.
class DescriptorLimit {
 public:
  // `spare` descriptors beyond those open now.
  explicit DescriptorLimit(std::size_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit low = saved_;
    low.rlim_cur = open_now + spare;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// `levels` levels beneath `top`, each holding the next level "d" and three
// leaf folders with a file each: a walk that keeps every folder with
// sub-folders still to enter open holds about one descriptor per level.
void make_bushy_chain(const fs::path& top, int levels) {
  int cur = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  for (int i = 0; i < levels; ++i) {
    for (const char* leaf : {"a", "b", "c"}) {
      ASSERT_EQ(::mkdirat(cur, leaf, 0700), 0) << i;
      const int f = ::openat(cur, (std::string(leaf) + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0) << i;
      ::close(f);
    }
    ASSERT_EQ(::mkdirat(cur, "d", 0700), 0) << i;
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    ASSERT_GE(next, 0) << i;
    cur = next;
  }
  ::close(cur);
}

// A deep tree lists whole under the usual desktop limit on descriptors
// (here the few the walk may take beside what the process holds), and
// when not even the walk's own descriptors are left it ends with the
// system's error: every entry or an error, never a part as the whole.
TEST_F(FileOps, ADeepListingListsWholeWithFewDescriptorsOrFailsClearly) {
  constexpr int kLevels = 1100;
  make_bushy_chain(ws_, kLevels);
  Json whole;
  {
    DescriptorLimit limit(kHeldFolders + 8);
    auto r = call("dir.list", Json{{"recursive", true}}, std::chrono::minutes(2));
    ASSERT_TRUE(r) << r.error();
    whole = std::move(*r);
  }
  EXPECT_EQ(whole["dirs"].size(), std::size_t{4 * kLevels});
  EXPECT_EQ(whole["files"].size(), std::size_t{3 * kLevels});
  std::set<std::string> dirs(whole["dirs"].begin(), whole["dirs"].end());
  std::string deepest = "d";
  for (int i = 1; i < kLevels; ++i) deepest += "/d";
  EXPECT_TRUE(dirs.contains(deepest));
  EXPECT_TRUE(dirs.contains(deepest.substr(0, deepest.size() - 1) + "a"));
  // With the same tree and the limit lifted the answer is the same.
  EXPECT_TRUE(ok("dir.list", Json{{"recursive", true}}, std::chrono::minutes(2)) == whole);
  {
    DescriptorLimit limit(1);
    auto r = call("dir.list", Json{{"recursive", true}}, std::chrono::minutes(2));
    if (r) {
      EXPECT_TRUE(*r == whole) << "a part listed as the whole: " << (*r)["dirs"].size() << " folders";
    } else {
      EXPECT_EQ(r.error(), "读取目录失败: " + os_text(EMFILE));
    }
  }
}

TEST_F(FileOps, AFileTooLargeToHoldAnswersWithTheSystemText) {
  const fs::path huge = ws_ / "huge.bin";
  { std::ofstream(huge.string()).put('x'); }
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(err("file.read", Json{{"path", "huge.bin"}}), "读取失败: " + os_text(EFBIG));
}

TEST_F(FileOps, DeleteMovesToTheTrashAndNamesThePathAsSent) {
  write_text(ws_ / "docs" / "old.txt", "bytes");
  auto& logs = test::LogCapture::get();
  logs.clear();
  EXPECT_EQ(err("file.delete", Json{{"path", "docs/none.txt"}}), "删除失败：目标不存在: docs/none.txt");
  EXPECT_EQ(ok("file.delete", Json{{"path", "docs//old.txt"}}),
            (Json{{"path", "docs//old.txt"}, {"recycled", true}, {"success", true}}));
  EXPECT_FALSE(fs::exists(ws_ / "docs" / "old.txt"));
  EXPECT_EQ(read_text(trash_ / "files" / "old.txt"), "bytes");
  EXPECT_NE(
      read_text(trash_ / "info" / "old.txt.trashinfo").find("\nPath=" + (ws_ / "docs" / "old.txt").string() + "\n"),
      std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::Info, "[file] 已移入回收站：" + (ws_ / "docs" / "old.txt").string()));

  // The workspace root itself goes whole.
  EXPECT_EQ(ok("file.delete", Json{{"path", ""}}), (Json{{"path", ""}, {"recycled", true}, {"success", true}}));
  EXPECT_FALSE(fs::exists(ws_));
  EXPECT_TRUE(fs::is_directory(trash_ / "files" / "ws" / "docs"));
}

// Deletes while real is swapped for a link to an outside folder that holds
// files of the same names: whatever each delete answers, only workspace
// items reach the Trash and every outside file stays where it is.
TEST_F(FileOps, DeletesUnderAFolderSwapMoveOnlyWhatWasJudged) {
  constexpr int kItems = 600;
  for (int i = 0; i < kItems; ++i) {
    write_text(ws_ / "real" / ("del-" + std::to_string(i)), "inside");
    write_text(outside_ / ("del-" + std::to_string(i)), "OUTSIDE");
  }
  int moved = 0;
  {
    FolderSwapper swapper(ws_ / "real", outside_);
    burst(
        *this, kItems,
        [](int i) {
          return std::pair{std::string("file.delete"), Json{{"path", "real/del-" + std::to_string(i)}}};
        },
        [&](const Result<Json>& r) { moved += r ? 1 : 0; });
    EXPECT_GT(swapper.swaps(), 0u);
  }
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(read_text(outside_ / ("del-" + std::to_string(i))), "OUTSIDE") << i;
  }
  int in_trash = 0;
  if (fs::exists(trash_ / "files")) {
    for (const auto& e : fs::directory_iterator(trash_ / "files")) {
      ++in_trash;
      EXPECT_EQ(read_text(e.path()), "inside") << e.path();
    }
  }
  EXPECT_EQ(in_trash, moved);
}

// A workspace in memory (/dev/shm) has no Trash that outlives a boot: the
// delete is refused and the item stays.
TEST_F(FileOps, ADeleteInMemoryIsRefusedAsNotFixed) {
  struct statfs sfs {};
  if (::statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  test::TempDir shm_tmp("/dev/shm/vt-test-");
  const fs::path shm = fs::canonical(shm_tmp.path());
  write_text(shm / "f.txt", "keep");
  client::set_page_root("shm", shm.string());
  const std::string target = (shm / "f.txt").string();
  auto top = platform::mount_top_of(shm.string());
  ASSERT_TRUE(top);
  EXPECT_EQ(err("file.delete", Json{{"page", "shm"}, {"path", "f.txt"}}),
            "删除已拒绝：" + target + " 所在卷 " + *top +
                " 不是本机固定盘（卷类型 6）—— 无法保证进回收站可找回，请手工删除"
                "（DRIVE_REMOTE=4 / DRIVE_REMOVABLE=2）");
  EXPECT_EQ(read_text(shm / "f.txt"), "keep");
  EXPECT_FALSE(fs::exists(fs::path(*top) / (".Trash-" + std::to_string(::getuid())) / "files" / "f.txt"));
}

TEST(FileOpsTexts, RefusedMovesHaveTheirOwnTexts) {
  using platform::TrashError;
  using platform::TrashRefusal;
  const std::string p = "/mnt/usb/a.txt";
  struct Case {
    TrashError e;
    std::string text;
  } cases[] = {
      {{TrashRefusal::NotAbsolute, 0, {}, 0}, "删除已拒绝：路径解析异常（rel ⇒ rel），为安全起见不执行"},
      {{TrashRefusal::Network, 0, "/mnt/usb", 0},
       "删除已拒绝：" + p + " 位于网络位置，无法保证进入本机回收站（可找回），请手工删除"},
      {{TrashRefusal::NotFixed, 0, "/mnt/usb", 2},
       "删除已拒绝：" + p +
           " 所在卷 /mnt/usb 不是本机固定盘（卷类型 2）—— 无法保证进回收站可找回，请手工删除（DRIVE_REMOTE=4 / "
           "DRIVE_REMOVABLE=2）"},
      {{TrashRefusal::NotFixed, 0, "/mnt/usb", 4},
       "删除已拒绝：" + p +
           " 所在卷 /mnt/usb 不是本机固定盘（卷类型 4）—— 无法保证进回收站可找回，请手工删除（DRIVE_REMOTE=4 / "
           "DRIVE_REMOVABLE=2）"},
      {{TrashRefusal::OtherVolume, EXDEV, "/", 0},
       "删除已拒绝：" + p + " 位于另一个卷（与回收站不在同一挂载点）—— 无法保证进回收站可找回，请手工删除"},
      {{TrashRefusal::Failed, EXDEV, {}, 0}, "删除失败：移入回收站被系统拒绝（错误码 18）：" + p},
  };
  for (const auto& c : cases) {
    const std::string path = c.e.kind == TrashRefusal::NotAbsolute ? "rel" : p;
    EXPECT_EQ(trash_refusal_text(path, c.e), c.text);
  }
  // A name that would draw reversed or break the line shows what it holds.
  EXPECT_EQ(
      trash_refusal_text("/mnt/usb/invoice\u202Efdp.sh\u2028x", cases[1].e),
      "删除已拒绝：/mnt/usb/invoice\\u202Efdp.sh\\u2028x 位于网络位置，无法保证进入本机回收站（可找回），请手工删除");
}

// A write through a link at a name in the workspace is judged where the
// link leads: by a relative name it is refused and nobody is asked; by an
// absolute one the question names the place the link leads to, a refusal
// writes nothing, and a yes writes that place. The link stays a link.
TEST_F(FileOps, AWriteThroughADanglingLinkOutOfTheWorkspaceIsJudgedWhereItLeads) {
  const fs::path lands = outside_ / "planted.txt";
  fs::create_symlink(lands, ws_ / "link");
  EXPECT_EQ(err("file.write", Json{{"path", "link"}, {"content", "eA=="}}), "路径超出工作区范围: link");
  const std::string abs = (ws_ / "link").string();
  for (auto verdict : {host::GrantVerdict::Deny, host::GrantVerdict::AllowOnce}) {
    auto f = start("file.write", Json{{"path", abs}, {"content", "eA=="}});
    ASSERT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }));
    auto view = store_.peek_pending_grant();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->op, host::GrantOp::Write);
    EXPECT_EQ(view->path, lands.string());
    ASSERT_TRUE(store_.answer_grant(view->id, verdict));
    ASSERT_EQ(f.wait_for(test::kWait), std::future_status::ready);
    auto r = f.get();
    if (verdict == host::GrantVerdict::Deny) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("已明确【拒绝】"), std::string::npos) << r.error();
      EXPECT_FALSE(fs::exists(lands));
    } else {
      EXPECT_EQ(r.value_or(Json()), (Json{{"size", 1}}));
      EXPECT_EQ(read_text(lands), "x");
    }
    EXPECT_TRUE(fs::is_symlink(ws_ / "link"));
  }
}

// A name whose link leads out of the workspace is judged on where it leads,
// whatever the method: refused by a relative name unless that place lies in
// a folder the user granted for the session, where the method then acts.
// A link is never replaced by a write, and nothing is written outside
// without a grant.
TEST_F(FileOps, ANameThroughALinkOutOfTheWorkspaceIsJudgedWhereItLeads) {
  write_text(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", ws_ / "file-link");
  fs::create_symlink(outside_ / "planted.txt", ws_ / "dangling");
  fs::create_symlink(outside_, ws_ / "dir-link");
  struct Case {
    const char* method;
    Json params;
    Json granted;  // the reply once outside_ is granted
  } cases[] = {
      {"dir.list", Json{{"path", "dir-link"}, {"recursive", true}},
       Json{{"dirs", Json::array()}, {"files", Json::array({"secret.txt"})}}},
      {"file.read", Json{{"path", "file-link"}}, Json{{"content", base64::encode("secret")}, {"size", 6}}},
      {"file.read", Json{{"path", "dir-link/secret.txt"}}, Json{{"content", base64::encode("secret")}, {"size", 6}}},
      {"file.stat", Json{{"path", "file-link"}}, Json{{"is_dir", false}, {"size", 6}}},
      {"file.write", Json{{"path", "dangling"}, {"content", "eA=="}}, Json{{"size", 1}}},
      {"file.write", Json{{"path", "dir-link/new/n.txt"}, {"content", "eA=="}}, Json{{"size", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    EXPECT_EQ(err(c.method, c.params), "路径超出工作区范围: " + c.params["path"].get<std::string>());
  }
  EXPECT_EQ(ok("file.exists", Json{{"path", "dir-link/secret.txt"}}), (Json{{"exists", false}}));
  // By an absolute name it is asked about, as the file the link leads to.
  auto asked = start("file.read", Json{{"path", (ws_ / "file-link").string()}});
  ASSERT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }));
  auto view = store_.peek_pending_grant();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->op, host::GrantOp::Read);
  EXPECT_EQ(view->path, (outside_ / "secret.txt").string());
  ASSERT_TRUE(store_.answer_grant(view->id, host::GrantVerdict::Deny));
  ASSERT_EQ(asked.wait_for(test::kWait), std::future_status::ready);
  auto refused = asked.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("已明确【拒绝】"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));

  store_.merge_session_grant(outside_.string(), host::GrantOp::Read);
  store_.merge_session_grant(outside_.string(), host::GrantOp::Write);
  store_.merge_session_grant(outside_.string(), host::GrantOp::List);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " granted " + c.params.dump());
    Json reply = ok(c.method, c.params);
    reply.erase("mtime");
    EXPECT_EQ(reply, c.granted);
  }
  EXPECT_EQ(ok("file.exists", Json{{"path", "dir-link/secret.txt"}}), (Json{{"exists", true}}));
  EXPECT_EQ(read_text(outside_ / "planted.txt"), "x");
  EXPECT_EQ(read_text(outside_ / "new" / "n.txt"), "x");
  for (const char* link : {"file-link", "dangling", "dir-link"}) EXPECT_TRUE(fs::is_symlink(ws_ / link)) << link;
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

// A link at a name that leads to another file of the workspace is written
// through, where it leads: the link is kept.
TEST_F(FileOps, AWriteThroughALinkInsideTheWorkspaceWritesWhereItLeads) {
  write_text(ws_ / "real.txt", "old");
  fs::create_symlink("real.txt", ws_ / "alias");
  EXPECT_EQ(ok("file.write", Json{{"path", "alias"}, {"content", "eA=="}}), (Json{{"size", 1}}));
  EXPECT_EQ(read_text(ws_ / "real.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(ws_ / "alias"));
}

// ----- through the control plane ----------------------------------------------
//
// The client's session answers with the application's own method table on
// the process-wide grant service. Questions go to the page here (the one
// road a test can switch on), so they are answered with the page commands.

class FileMethodsOverTheSession : public ::testing::Test {
 protected:
  FileMethodsOverTheSession() {
    fs::create_directories(ws_);
    client::set_page_root("default", ws_.string());
    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const char* name : {"local_grant_ui_ready", "local_grant_pending", "local_grant_answer"}) {
      access.allowed_commands[name].push_back(test::local_entry());
    }
    ctx.authority = shell::Authority(std::move(access), {});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
      b.invoke_handler(test::client_command_handler());
      b.setup(test::open_main_window());
    });
    EXPECT_TRUE(test::wait_main_window(*app_));
    session_ = std::make_unique<test::ClientSession>(fake_.ws_url(), app_->handle());
    EXPECT_TRUE(fake_.wait_connections(1));
  }
  ~FileMethodsOverTheSession() override {
    session_.reset();
    app_.reset();
  }

  Json send(const std::string& method, Json params) {
    Json id = "r" + std::to_string(++requests_);
    fake_.request(0, id, method, std::move(params));
    return id;
  }
  // The reply's "result", or its error message as a JSON text under "error".
  Json call(const std::string& method, Json params) {
    auto r = fake_.wait_reply(0, send(method, std::move(params)));
    EXPECT_TRUE(r.has_value()) << method << " got no reply";
    return r.value_or(Json());
  }
  std::string error_of(const Json& reply) { return reply.contains("error") ? reply["error"].value("message", "") : ""; }
  std::expected<Json, Json> page(const std::string& command, Json args = Json::object()) {
    return app_->backend().page_invoke("main", command, std::move(args));
  }
  std::size_t waiting() const { return host::GrantStore::global().grant_queue_len(); }

  test::TempHome home_;
  fs::path root_ = fs::canonical(home_.path());
  fs::path ws_ = root_ / "ws";
  test::FakeControlPlane fake_;
  std::unique_ptr<test::HeadlessApp> app_;
  std::unique_ptr<test::ClientSession> session_;
  int requests_ = 0;
};

TEST_F(FileMethodsOverTheSession, WriteThenReadRoundTrip) {
  const std::string content = base64::encode(std::string("hello\0world", 11));
  EXPECT_EQ(call("file.write", Json{{"path", "n/hello.bin"}, {"content", content}})["result"], (Json{{"size", 11}}));
  Json read = call("file.read", Json{{"path", "n/hello.bin"}})["result"];
  EXPECT_EQ(read["content"], content);
  EXPECT_EQ(read["size"], 11);
}

// Over 1 MiB: read on the blocking pool, the content decoded from the
// message's own bytes; a ping sent behind it is answered as well.
TEST_F(FileMethodsOverTheSession, LargeContentIsWrittenAndReadBackWhole) {
  std::string bytes((std::size_t{3} << 19) + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string content = base64::encode(bytes);
  Json write = send("file.write", Json{{"path", "big/b.bin"}, {"content", content}});
  Json ping = send("ping", Json::object());
  auto pong = fake_.wait_reply(0, ping);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["result"], (Json{{"pong", true}}));
  auto written = fake_.wait_reply(0, write);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["result"], (Json{{"size", bytes.size()}}));
  EXPECT_TRUE(read_text(ws_ / "big" / "b.bin") == bytes);
  Json read = call("file.read", Json{{"path", "big/b.bin"}})["result"];
  EXPECT_TRUE(read["content"] == content);
  EXPECT_EQ(read["size"], bytes.size());

  // One bad character in the middle of a large content: refused, nothing written.
  std::string bad = content;
  bad[bad.size() / 2] = '*';
  EXPECT_EQ(error_of(call("file.write", Json{{"path", "big/bad.bin"}, {"content", bad}})), "content 不是合法 base64");
  EXPECT_FALSE(fs::exists(ws_ / "big" / "bad.bin"));
}

TEST_F(FileMethodsOverTheSession, ExistsOutsideTheWorkspaceIsFalseWithoutAQuestion) {
  write_text(root_ / "secret.txt", "s");
  EXPECT_EQ(call("file.exists", Json{{"path", (root_ / "secret.txt").string()}})["result"], (Json{{"exists", false}}));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(FileMethodsOverTheSession, ThreeBase64CharactersAreRefusedBeforeAnyQuestion) {
  const fs::path target = root_ / "elsewhere" / "x.txt";
  EXPECT_EQ(error_of(call("file.write", Json{{"path", target.string()}, {"content", "YWJ"}})),
            "content 不是合法 base64");
  EXPECT_EQ(waiting(), 0u);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileMethodsOverTheSession, AFifoAndDevZeroAreRefusedPromptly) {
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  client::set_page_root("dev", "/dev");
  EXPECT_EQ(error_of(call("file.read", Json{{"path", "pipe"}})), "读取失败: " + os_error_text(EINVAL));
  EXPECT_EQ(error_of(call("file.read", Json{{"page", "dev"}, {"path", "/dev/zero"}})),
            "读取失败: " + os_error_text(EINVAL));
}

TEST_F(FileMethodsOverTheSession, ARecursiveListingWithALinkLoopEnds) {
  fs::create_directories(ws_ / "x" / "y");
  fs::create_directory_symlink(ws_ / "x", ws_ / "x" / "y" / "loop");
  Json r = call("dir.list", Json{{"recursive", true}})["result"];
  EXPECT_EQ(r, (Json{{"dirs", {"x", "x/y", "x/y/loop"}}, {"files", Json::array()}})) << r.dump();
}

TEST_F(FileMethodsOverTheSession, DeleteLeavesTheItemAndItsRecordInTheTrash) {
  write_text(ws_ / "gone.txt", "g");
  EXPECT_EQ(call("file.delete", Json{{"path", "gone.txt"}})["result"],
            (Json{{"path", "gone.txt"}, {"recycled", true}, {"success", true}}));
  const fs::path trash = root_ / ".local" / "share" / "Trash";
  EXPECT_EQ(read_text(trash / "files" / "gone.txt"), "g");
  const std::string record = read_text(trash / "info" / "gone.txt.trashinfo");
  EXPECT_EQ(record.rfind("[Trash Info]\nPath=" + (ws_ / "gone.txt").string() + "\nDeletionDate=", 0), 0u) << record;
  EXPECT_FALSE(fs::exists(ws_ / "gone.txt"));
}

// A root set by workspace.set and then replaced, by a link to an outside
// folder or by another folder of the same name: refused, never followed.
TEST_F(FileMethodsOverTheSession, ARootReplacedAfterItWasSetIsRefused) {
  Json set = call("workspace.set", Json{{"page", "moved"}})["result"];
  const fs::path root = root_ / "veltrano" / "moved";
  ASSERT_EQ(set["root"], root.string()) << set.dump();
  const fs::path outside = root_ / "outside";
  write_text(outside / "secret.txt", "OUTSIDE");
  const std::string refused =
      "工作区目录已被替换或移走：" + root.string() + " 已不是设置时的目录，不会跟随访问；请重新设置工作区";
  const fs::path was = root_ / "was";
  fs::rename(root, was);
  struct Case {
    const char* name;
    std::function<void()> replace;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(outside, root); }},
      {"another folder", [&] { fs::create_directories(root); }},
  };
  for (const auto& c : cases) {
    c.replace();
    EXPECT_EQ(error_of(call("file.write", Json{{"page", "moved"}, {"path", "w.txt"}, {"content", "eA=="}})), refused)
        << c.name;
    EXPECT_EQ(error_of(call("dir.list", Json{{"page", "moved"}})), refused) << c.name;
    EXPECT_EQ(error_of(call("file.read", Json{{"page", "moved"}, {"path", "secret.txt"}})), refused) << c.name;
    EXPECT_EQ(call("file.exists", Json{{"page", "moved"}, {"path", "secret.txt"}})["result"], (Json{{"exists", false}}))
        << c.name;
    fs::remove(root);
  }
  EXPECT_FALSE(fs::exists(outside / "w.txt"));
  EXPECT_EQ(waiting(), 0u);
  // The folder it was set as, back in its place, is the root again.
  fs::rename(was, root);
  EXPECT_EQ(call("file.write", Json{{"page", "moved"}, {"path", "w.txt"}, {"content", "eA=="}})["result"],
            (Json{{"size", 1}}));
  EXPECT_EQ(read_text(root / "w.txt"), "x");
}

// Over the session, the question names where the link leads; a refusal
// writes nothing there and the link stays.
TEST_F(FileMethodsOverTheSession, AWriteThroughADanglingLinkOutOfTheWorkspaceIsAskedNotDone) {
  test::ScopedEnv ask("VT_LOCAL_GRANT_ASK", "1");
  ASSERT_TRUE(page("local_grant_ui_ready"));
  const fs::path lands = root_ / "outside" / "planted.txt";
  fs::create_directories(lands.parent_path());
  fs::create_symlink(lands, ws_ / "link");
  Json id = send("file.write", Json{{"path", (ws_ / "link").string()}, {"content", "eA=="}});
  ASSERT_TRUE(test::eventually([&] { return waiting() == 1; }));
  auto view = page("local_grant_pending");
  ASSERT_TRUE(view && view->is_object());
  EXPECT_EQ((*view)["op"], "write");
  EXPECT_EQ((*view)["path"], lands.string());
  ASSERT_TRUE(page("local_grant_answer", Json{{"id", (*view)["id"]}, {"decision", "deny"}}));
  auto reply = fake_.wait_reply(0, id);
  ASSERT_TRUE(reply);
  EXPECT_NE(error_of(*reply).find("已明确【拒绝】"), std::string::npos) << reply->dump();
  EXPECT_FALSE(fs::exists(lands));
  EXPECT_TRUE(fs::is_symlink(ws_ / "link"));
}

}  // namespace
}  // namespace vt::workspace
