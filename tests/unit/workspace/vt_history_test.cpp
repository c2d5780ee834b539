// The file history: snapshots and their retention on an injected clock, the
// keys, the index as it may lie on disk, restoring, statistics, and the
// methods and commands that reach them.
#include "src/workspace/vt_history.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "src/client/app_state.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

std::string local_text(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  return std::string(buf.data(), std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm));
}

Json ok(const Result<Json>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r.value_or(Json());
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The file at `key` as the gate lets a file through wherever it lies:
// beneath "/", no link followed, keyed by its text.
Judged judged(const std::string& key) {
  auto top = platform::ConfinedDir::open_exact("/", platform::LinkRule::None);
  EXPECT_TRUE(top.has_value());
  return Judged{key, host::GrantBasis::Root, JudgedTarget{std::move(*top), key.starts_with('/') ? key.substr(1) : key}};
}

// A snapshot source holding `bytes`, as a file that is nowhere.
SnapshotSource source_of_text(std::string bytes) {
  platform::ItemInfo info;
  info.kind = platform::ItemKind::File;
  info.size = bytes.size();
  return SnapshotSource{[info] { return SysResult<platform::ItemInfo>(info); },
                        [bytes](std::uint64_t) { return SysResult<std::string>(bytes); }};
}

// Calls tzset once the zone variable it follows is back.
struct ZoneReset {
  ~ZoneReset() { ::tzset(); }
};

class History : public ::testing::Test {
 protected:
  History() {
    ::tzset();
    fs::create_directories(work_);
  }

  // A file under the work folder with `content`; its absolute path is the key.
  std::string file(const std::string& name, const std::string& content) {
    test::write_text(work_ / name, content);
    return (work_ / name).string();
  }
  static void put_index(const std::string& key, const std::string& text) {
    fs::create_directories(history_dir_for(key));
    test::write_text(history_dir_for(key) / "index.json", text);
  }
  static Json entry(const std::string& file, const std::string& saved_at) {
    return Json{{"bytes", 1}, {"file", file}, {"saved_at", saved_at}, {"sha", "00000000"}, {"version", 1}};
  }

  test::TempHome home_;
  test::ScopedEnv data_{"VT_DATA_ROOT", (home_.path() / "data").string()};
  ZoneReset zone_reset_;
  test::ScopedEnv zone_{"TZ", "UTC0"};
  fs::path work_ = home_.path() / "work";
  WallTime t0_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;
};

TEST_F(History, HashesAndFolderNames) {
  struct Case {
    const char* text;
    std::uint32_t h32;
    std::uint64_t h64;
  } cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a32(c.text), c.h32) << c.text;
    EXPECT_EQ(fnv1a64(c.text), c.h64) << c.text;
    EXPECT_EQ(history_dir_for(c.text), home_.path() / "data" / "history" / fmt::format("{:016x}", c.h64));
  }
}

TEST_F(History, SixBackupsLeaveFiveEntriesTheNewestNumberedSix) {
  const std::string key = file("notes.txt", "");
  std::vector<std::string> contents;
  for (int i = 1; i <= 7; ++i) {
    contents.push_back("content " + std::to_string(i));
    test::write_text(key, contents.back());
    Json out = ok(snapshot_before_write(judged(key), t0_ + std::chrono::seconds(i)));
    EXPECT_EQ(out, (Json{{"ok", true},
                         {"skipped", false},
                         {"file", key},
                         {"version", std::min(i, 6)},
                         {"bytes", contents.back().size()},
                         {"kept", std::min(i, 5)}}))
        << i;
    if (i == 6) {
      const fs::path folder = history_dir_for(key);
      Json items = read_history_index(folder);
      ASSERT_EQ(items.size(), 5u);
      std::vector<int> versions;
      for (const auto& e : items) versions.push_back(e["version"].get<int>());
      EXPECT_EQ(versions, (std::vector<int>{6, 5, 4, 3, 2}));

      const std::string tag = fmt::format("{:08x}", fnv1a32(contents.back()));
      EXPECT_EQ(items[0], (Json{{"bytes", contents.back().size()},
                                {"file", "20260310-120006-" + tag + "@v6.txt"},
                                {"saved_at", "2026-03-10 12:00:06"},
                                {"sha", tag},
                                {"version", 6}}));
      EXPECT_EQ(test::read_text(folder / items[0]["file"].get<std::string>()), contents.back());
      // The first version's file went with its entry; nothing else is there.
      std::set<std::string> expected{"index.json"};
      for (const auto& e : items) expected.insert(e["file"].get<std::string>());
      EXPECT_EQ(names_in(folder), expected);

      const std::string text = test::read_text(folder / "index.json");
      EXPECT_TRUE(text.starts_with("[\n  {\n    \"bytes\": ")) << text;
      EXPECT_TRUE(text.ends_with("}\n]")) << text;
    }
  }
}

// A link planted at history/ or at a key's folder leads nowhere: no
// snapshot or index is written where it points, pruning deletes none of the
// version-named files there, and listing and reading refuse it.
TEST_F(History, ALinkAtTheHistoryFoldersIsRefusedAndNothingOutsideChanges) {
  const std::string key = file("a.md", "mine");
  const fs::path folder = history_dir_for(key);
  const fs::path outside = home_.path() / "outside";
  Json old_entries = Json::array();
  for (int i = 1; i <= 6; ++i) old_entries.push_back(entry("old" + std::to_string(i) + ".md", "2020-01-01 00:00:00"));
  auto plant_outside = [&] {
    fs::remove_all(outside);
    for (int i = 1; i <= 6; ++i) test::write_text(outside / ("old" + std::to_string(i) + ".md"), "theirs");
    test::write_text(outside / "index.json", old_entries.dump());
  };
  struct Case {
    const char* what;
    fs::path link;
  } cases[] = {{"history/", folder.parent_path()}, {"the key's folder", folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / "data");
    plant_outside();
    fs::create_directories(c.link.parent_path());
    // history/ leads to a folder holding the key's folder; the key's folder to the files themselves.
    if (c.link == folder) {
      fs::create_directory_symlink(outside, c.link);
    } else {
      fs::create_directories(home_.path() / "outside-top");
      fs::remove_all(home_.path() / "outside-top" / folder.filename());
      fs::create_directory_symlink(outside, home_.path() / "outside-top" / folder.filename());
      fs::create_directory_symlink(home_.path() / "outside-top", c.link);
    }
    const auto before = names_in(outside);
    test::LogCapture::get().clear();

    auto snap = snapshot_before_write(judged(key), t0_);
    EXPECT_FALSE(snap.has_value());
    if (!snap) {
      EXPECT_TRUE(snap.error().starts_with("创建历史目录失败：数据目录 ")) << snap.error();
    }
    auto listed = load_history_index(folder);
    EXPECT_FALSE(listed.has_value());
    if (!listed) {
      EXPECT_TRUE(listed.error().find("已拒绝") != std::string::npos) << listed.error();
    }
    EXPECT_FALSE(read_version_file(folder, "old1.md").has_value());
    write_history_index(folder, Json::array());
    (void)prune_history(folder, old_entries, t0_);

    EXPECT_EQ(names_in(outside), before);
    EXPECT_EQ(test::read_text(outside / "index.json"), old_entries.dump());
    EXPECT_EQ(test::read_text(outside / "old1.md"), "theirs");
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Warn, "[data] 数据目录 " + folder.string()));
  }
}

TEST_F(History, SnapshotsWithinOneSecondKeepTheEarlierOnesAhead) {
  const std::string key = file("same.md", "");
  for (int i = 1; i <= 6; ++i) {
    test::write_text(key, "v" + std::to_string(i));
    EXPECT_EQ(ok(snapshot_before_write(judged(key), t0_))["kept"], std::min(i, 5));
  }
  // Equal times keep index order, so the sixth, appended last, is the one
  // dropped, its file with it.
  Json items = read_history_index(history_dir_for(key));
  std::vector<int> versions;
  for (const auto& e : items) versions.push_back(e["version"].get<int>());
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(names_in(history_dir_for(key)).size(), 6u);
  EXPECT_EQ(test::read_text(history_dir_for(key) / items[0]["file"].get<std::string>()), "v1");

  // A full history taking the same content again within the second: the
  // new entry gets the newest one's file name, and when one of the two is
  // dropped the other keeps the file.
  const std::string twice = file("twice.md", "");
  auto snap = [&](int i, int second) {
    test::write_text(twice, "t" + std::to_string(i));
    ASSERT_TRUE(snapshot_before_write(judged(twice), t0_ + std::chrono::seconds(second)));
  };
  for (int i = 1; i <= 6; ++i) snap(i, i);
  const Json sixth = read_history_index(history_dir_for(twice))[0];
  snap(6, 6);
  for (int i = 7; i <= 10; ++i) snap(i, i);
  const Json items_twice = read_history_index(history_dir_for(twice));
  ASSERT_EQ(items_twice.size(), 5u);
  EXPECT_EQ(items_twice[4], sixth);
  EXPECT_EQ(test::read_text(history_dir_for(twice) / sixth["file"].get<std::string>()), "t6");
}

TEST_F(History, RestoringTheOldestVersionSurvivesTheRestoresOwnPruning) {
  const std::string key = file("doc.txt", "");
  for (int i = 1; i <= 5; ++i) {
    test::write_text(key, "v" + std::to_string(i));
    ASSERT_TRUE(snapshot_before_write(judged(key), t0_ + std::chrono::seconds(i)));
  }
  test::write_text(key, "current");
  const fs::path folder = history_dir_for(key);
  const Json oldest = read_history_index(folder)[4];
  ASSERT_EQ(oldest["version"], 1);

  Json out = ok(history_restore(judged(key), oldest["file"].get<std::string>(), t0_ + 10s));
  EXPECT_EQ(out, (Json{{"ok", true},
                       {"file", key},
                       {"restored_from", oldest["file"]},
                       {"saved_at", oldest["saved_at"]},
                       {"bytes", oldest["bytes"]}}));
  EXPECT_EQ(test::read_text(key), "v1");
  // The restore's own snapshot holds what it overwrote, and its pruning
  // took the version that was copied back.
  Json items = read_history_index(folder);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(test::read_text(folder / items[0]["file"].get<std::string>()), "current");
  EXPECT_FALSE(fs::exists(folder / oldest["file"].get<std::string>()));
}

TEST_F(History, RestoreChoosesByNameOrTheNewestAndReportsWhatIsMissing) {
  const std::string key = file("r.txt", "one");
  ASSERT_TRUE(snapshot_before_write(judged(key), t0_ + 1s));
  test::write_text(key, "two");
  ASSERT_TRUE(snapshot_before_write(judged(key), t0_ + 2s));
  const fs::path folder = history_dir_for(key);
  const Json items = read_history_index(folder);
  const std::string newest = items[0]["file"].get<std::string>();
  const std::string older = items[1]["file"].get<std::string>();

  struct Case {
    std::optional<std::string> version;
    std::string restored;
  } cases[] = {{std::nullopt, "two"}, {"", "two"}, {older, "one"}, {newest, "two"}};
  for (const auto& c : cases) {
    test::write_text(key, "now");
    // Dated earlier, the restore's own snapshots queue up behind the two.
    Json out = ok(history_restore(judged(key), c.version, t0_ - 1h));
    EXPECT_EQ(out["restored_from"], c.version.value_or("").empty() ? newest : *c.version);
    EXPECT_EQ(test::read_text(key), c.restored) << c.version.value_or("(none)");
  }

  const std::string upper = newest.substr(0, newest.size() - 4) + ".TXT";
  EXPECT_EQ(history_restore(judged(key), upper).error(), "找不到版本 " + upper);
  EXPECT_EQ(history_restore(judged(file("never.txt", "x")), std::nullopt).error(), "这个文件还没有历史版本");

  // A version file gone from disk: no snapshot, the file untouched.
  const Json before = read_history_index(folder);
  fs::remove(folder / before[0]["file"].get<std::string>());
  test::write_text(key, "kept");
  EXPECT_EQ(history_restore(judged(key), std::nullopt).error(),
            "历史文件已丢失：" + before[0]["file"].get<std::string>());
  EXPECT_EQ(read_history_index(folder), before);
  EXPECT_EQ(test::read_text(key), "kept");

  // A deleted file comes back; one whose folder is gone cannot.
  const std::string gone = (work_ / "sub" / "g.txt").string();
  fs::create_directories(work_ / "sub");
  test::write_text(gone, "g");
  ASSERT_TRUE(snapshot_before_write(judged(gone)));
  fs::remove(gone);
  EXPECT_TRUE(history_restore(judged(gone), std::nullopt));
  EXPECT_EQ(test::read_text(gone), "g");
  EXPECT_EQ(read_history_index(history_dir_for(gone)).size(), 1u);  // nothing to snapshot
  fs::remove_all(work_ / "sub");
  EXPECT_EQ(history_restore(judged(gone), std::nullopt).error(), "恢复失败：" + os_error_text(ENOENT));
}

TEST_F(History, IndexNamesOutsideTheFolderAreNeitherDeletedNorRead) {
  const std::string key = file("t.txt", "target");
  const fs::path folder = history_dir_for(key);
  fs::create_directories(folder / "sub");
  const fs::path abs = work_ / "abs.txt";
  const std::vector<std::pair<std::string, fs::path>> sentinels = {
      {"../x", history_root() / "x"},
      {abs.string(), abs},
      {"sub/y", folder / "sub" / "y"},
      {"a\\b", folder / "a\\b"},
  };
  for (const auto& [name, at] : sentinels) test::write_text(at, "sentinel " + name);
  const std::vector<std::string> odd = {"../x", abs.string(), "sub/y", "a\\b", "..", ".", ""};

  // Young entries: each one restores as lost, nothing read, no snapshot.
  Json young = Json::array();
  for (const auto& name : odd) young.push_back(entry(name, local_text(t0_)));
  put_index(key, json::dump(young, 2));
  for (const auto& name : odd) {
    auto r = history_restore(judged(key), name, t0_);
    ASSERT_FALSE(r.has_value()) << name;
    // The empty text means the newest, which is the first entry.
    EXPECT_EQ(r.error(), "历史文件已丢失：" + (name.empty() ? odd[0] : name));
  }
  EXPECT_EQ(test::read_text(key), "target");
  EXPECT_EQ(read_history_index(folder), young);

  // Old entries: all dropped by the next snapshot, none of them deleted.
  Json old = Json::array();
  for (const auto& name : odd) old.push_back(entry(name, local_text(t0_ - 24h * 8)));
  put_index(key, json::dump(old, 2));
  EXPECT_EQ(ok(snapshot_before_write(judged(key), t0_))["kept"], 1);
  for (const auto& [name, at] : sentinels) EXPECT_EQ(test::read_text(at), "sentinel " + name) << name;
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(History, AVersionFileThatIsALinkIsNeverFollowed) {
  const std::string key = file("l.txt", "mine");
  ASSERT_TRUE(snapshot_before_write(judged(key), t0_));
  const fs::path folder = history_dir_for(key);
  const std::string name = read_history_index(folder)[0]["file"].get<std::string>();
  const fs::path secret = home_.path() / "secret.txt";
  test::write_text(secret, "SECRET");
  fs::remove(folder / name);
  fs::create_symlink(secret, folder / name);
  test::write_text(key, "current");
  auto r = history_restore(judged(key), std::nullopt, t0_ + 1s);
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), "历史文件已丢失：" + name);
  EXPECT_EQ(test::read_text(key), "current");
}

TEST_F(History, ARestoreWhoseSnapshotIsNotSavedLeavesTheFileAsItIs) {
  const std::string key = file("big.bin", "v1");
  ASSERT_TRUE(snapshot_before_write(judged(key), t0_));
  const Json before = read_history_index(history_dir_for(key));
  // The current file outgrows the size limit: its snapshot is skipped.
  ASSERT_EQ(::truncate(key.c_str(), static_cast<off_t>(kHistorySizeLimit + 1)), 0);
  auto r = history_restore(judged(key), std::nullopt, t0_ + 1s);
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), "恢复已拒绝：当前文件未能留底（文件超过 64 MB，未留底），文件保持原样");
  EXPECT_EQ(fs::file_size(key), kHistorySizeLimit + 1);
  EXPECT_EQ(read_history_index(history_dir_for(key)), before);
}

TEST_F(History, KeysAreThePathTextUnchanged) {
  const std::string upper = file("File.txt", "upper");
  const std::string lower = file("file.txt", "lower");
  ASSERT_TRUE(snapshot_before_write(judged(upper)));
  ASSERT_TRUE(snapshot_before_write(judged(lower)));
  ASSERT_TRUE(snapshot_before_write(judged(lower)));
  EXPECT_EQ(ok(history_list(upper))["count"], 1);
  EXPECT_EQ(ok(history_list(lower))["count"], 2);
  EXPECT_EQ(ok(history_restore(judged(upper), std::nullopt))["file"], upper);
  EXPECT_EQ(test::read_text(upper), "upper");

  // Every spelling is a key of its own.
  const std::string w = work_.string();
  std::set<fs::path> folders;
  for (const std::string& k :
       {upper, lower, w + "//File.txt", w + "/./File.txt", w + "\\File.txt", std::string("File.txt")}) {
    folders.insert(history_dir_for(k));
  }
  EXPECT_EQ(folders.size(), 6u);
}

TEST_F(History, FilesUpToTheSizeLimitAreSaved) {
  struct Case {
    std::uint64_t size;
    bool saved;
  } cases[] = {{kHistorySizeLimit, true}, {kHistorySizeLimit + 1, false}};
  for (const auto& c : cases) {
    const std::string key = file("big-" + std::to_string(c.size) + ".bin", "");
    {
      int fd = ::open(key.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);  // sparse: no disk used
      ::close(fd);
    }
    Json out = ok(snapshot_before_write(judged(key)));
    if (c.saved) {
      EXPECT_EQ(out["bytes"], c.size);
      Json items = read_history_index(history_dir_for(key));
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(fs::file_size(history_dir_for(key) / items[0]["file"].get<std::string>()), c.size);
      fs::remove_all(history_dir_for(key));
    } else {
      EXPECT_EQ(out, (Json{{"ok", true}, {"skipped", true}, {"reason", "文件超过 64 MB，未留底"}, {"file", key}}));
      EXPECT_FALSE(fs::exists(history_dir_for(key)));
    }
  }
}

TEST_F(History, WhatIsNoRegularFileIsSkippedAndCreatesNothing) {
  ::mkfifo((work_ / "pipe").c_str(), 0600);
  for (const std::string& key : {(work_ / "missing.txt").string(), work_.string(), (work_ / "pipe").string(),
                                 std::string(), std::string("a\0b", 3)}) {
    EXPECT_EQ(ok(snapshot_before_write(judged(key))),
              (Json{{"ok", true}, {"skipped", true}, {"reason", "文件尚不存在（新建）"}, {"file", key}}));
  }
  EXPECT_FALSE(fs::exists(history_root()));
}

TEST_F(History, ExtensionPartOfTheLastName) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"notes.txt", ".txt"},
      {"/w/archive.tar.gz", ".gz"},
      {".gitignore", ""},
      {"src/Makefile", ""},
      {"name.", "."},
      {"...", "."},
      {"a/.x.y", ".y"},
      {"a/b.txt/", ".txt"},
      {"a/b.txt/.", ".txt"},
      {"a/..", ""},
      {"/", ""},
      {"", ""},
      {"x.d\\file", ""},
      {"dir\\b.md", ".md"},
      {"C:\\w\\a.TXT", ".TXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_part(c.path), c.ext) << c.path;
}

// A damaged index is said to be damaged when listed or restored from, never
// taken for an empty history; the next snapshot replaces it.
TEST_F(History, ADamagedIndexIsSaidToBeDamagedAndIsReplaced) {
  const std::string orphan_entry = R"({"bytes":1,"file":"orphan@v1.txt","saved_at":"2026-03-10 11:00:00","version":1})";
  const std::string texts[] = {
      "",
      "{",
      "[" + orphan_entry + "] x",
      R"({"file":"orphan@v1.txt"})",
      "\xEF\xBB\xBF[" + orphan_entry + "]",
      R"([{"file":"orphan@v1.txt","file":"other"}])",
      "[" + orphan_entry + "] // note",
      "null",
  };
  int n = 0;
  for (const auto& text : texts) {
    const std::string key = file("d" + std::to_string(++n) + ".txt", "x");
    put_index(key, text);
    test::write_text(history_dir_for(key) / "orphan@v1.txt", "o");
    const std::string damaged = "历史记录索引已损坏，无法列出版本：" + (history_dir_for(key) / "index.json").string();
    EXPECT_EQ(history_list(key).error(), damaged) << text;
    EXPECT_EQ(history_restore(judged(key), std::nullopt, t0_).error(), damaged) << text;
    EXPECT_EQ(test::read_text(key), "x") << text;
    Json out = ok(snapshot_before_write(judged(key), t0_));
    EXPECT_EQ(out["version"], 1) << text;
    EXPECT_EQ(out["kept"], 1) << text;
    EXPECT_EQ(read_history_index(history_dir_for(key)).size(), 1u) << text;
    EXPECT_TRUE(fs::exists(history_dir_for(key) / "orphan@v1.txt")) << text;
  }
}

TEST_F(History, RetentionByPositionAndAge) {
  auto at = [&](auto d) { return local_text(t0_ + d); };
  auto files = [](const Json& kept) {
    std::vector<std::string> out;
    for (const auto& e : kept) out.push_back(e.is_object() ? e.value("file", "") : e.dump());
    return out;
  };
  struct Case {
    const char* what;
    Json entries;
    std::vector<std::string> kept;
    std::vector<std::string> doomed;
  } cases[] = {
      {"ages at the edge, a word, the future, undated and a non-object",
       Json::array({entry("eight-days", at(-24h * 8)), entry("word", "word"), 42, entry("at-limit", at(-604800s)),
                    entry("under-limit", at(-604799s)), entry("future", at(24h)), Json{{"file", "undated"}}}),
       {"word", "future", "under-limit"},
       {"at-limit", "eight-days", "undated"}},
      {"a non-object among the first five stays", Json::array({42, entry("now", at(0s))}), {"now", "42"}, {}},
      {"only real dates age",
       Json::array({entry("feb-29-2025", "2025-02-29 00:00:00"), entry("feb-29-2024", "2024-02-29 00:00:00"),
                    entry("hour-24", "2024-01-01 24:00:00"), entry("short", "2024-1-01 00:00:00")}),
       {"feb-29-2025", "short", "hour-24"},
       {"feb-29-2024"}},
      {"a dropped entry's file stays while a kept one names it",
       Json::array({entry("same", at(-1s)), entry("same", at(-24h * 8)), entry("other", at(-24h * 8))}),
       {"same"},
       {"other"}},
      {"an eight-day-old entry goes even among the five newest",
       Json::array({entry("a", at(-1s)), entry("old", at(-24h * 8)), entry("b", at(-2s))}),
       {"a", "b"},
       {"old"}},
  };
  for (const auto& c : cases) {
    PrunePlan plan = plan_prune(c.entries, t0_);
    EXPECT_EQ(files(plan.kept), c.kept) << c.what;
    EXPECT_EQ(plan.doomed, c.doomed) << c.what;
  }

  // Carried out in a folder: the dropped entry's file goes with it.
  const std::string key = file("aged.txt", "now");
  put_index(key, json::dump(Json::array({entry("old@v1.txt", at(-24h * 8))})));
  test::write_text(history_dir_for(key) / "old@v1.txt", "old");
  EXPECT_EQ(ok(snapshot_before_write(judged(key), t0_))["kept"], 1);
  EXPECT_FALSE(fs::exists(history_dir_for(key) / "old@v1.txt"));
}

TEST_F(History, StatsCountVersionFilesOfEachFolder) {
  const Json empty = history_stats();
  EXPECT_EQ(
      empty,
      (Json{{"dir", history_root().string()}, {"files", 0}, {"bytes", 0}, {"keep_versions", 5}, {"keep_days", 7}}));

  const std::string a = file("a.txt", "aaa"), b = file("b.txt", "bbbbb");
  ASSERT_TRUE(snapshot_before_write(judged(a), t0_));
  ASSERT_TRUE(snapshot_before_write(judged(a), t0_ + 1s));
  ASSERT_TRUE(snapshot_before_write(judged(b), t0_));
  test::write_text(history_root() / "stray", "not counted");
  test::write_text(history_dir_for(a) / "index-old", "not counted");
  fs::create_directories(history_dir_for(b) / "sub");
  struct stat sub {};
  ASSERT_EQ(::lstat((history_dir_for(b) / "sub").c_str(), &sub), 0);

  Json stats = history_stats();
  EXPECT_EQ(stats["files"], 4);  // three versions and the sub-folder
  EXPECT_EQ(stats["bytes"], 3 + 3 + 5 + static_cast<std::uint64_t>(sub.st_size));
  EXPECT_EQ(stats["dir"], history_root().string());
}

// A link planted at history/ is refused with the warning: the version files
// of the folder it leads to are neither listed nor counted.
TEST_F(History, StatsNeverCountThroughALinkAtTheHistoryFolder) {
  const fs::path outside = home_.path() / "outside";
  test::write_text(outside / "0123456789abcdef" / "a@v1.txt", "someone else's");
  fs::create_directories(history_root().parent_path());
  fs::create_directory_symlink(outside, history_root());
  test::LogCapture::get().clear();
  Json stats = history_stats();
  EXPECT_EQ(stats["files"], 0);
  EXPECT_EQ(stats["bytes"], 0);
  std::size_t warned = 0;
  for (const auto& e : test::LogCapture::get().entries()) {
    warned += e.level == log::Level::Warn && e.text.starts_with("[data] 数据目录 " + history_root().string() +
                                                                " 无法使用（不是文件夹或是链接，已拒绝）：");
  }
  EXPECT_EQ(warned, 1u);
}

// A host environment that never shows a question: the test answers through
// the store.
class QuietHostEnv final : public host::HostEnv {
 public:
  explicit QuietHostEnv(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> home_dir() const override { return home_; }
  std::string app_name() const override { return "veltrano"; }
  std::vector<std::string> sandbox_rules() const override { return {}; }
  host::RootCheck validate_grant_root(const std::vector<std::string>& c) const override { return {c, {}}; }
  void append_audit(const nlohmann::json&) const override {}
  host::GrantSwitches grant_switches() const override { return {}; }
  void ask_grant_native(const host::PendingGrantView&, std::function<void(bool)>) const override {}

 private:
  fs::path home_;
};

class FileRestore : public History {
 protected:
  FileRestore() {
    fs::create_directories(ws_);
    client::set_page_root("default", ws_.string());
  }
  ~FileRestore() override { rt_.shutdown(); }

  std::future<Result<Json>> start(Json params) {
    return boost::asio::co_spawn(rt_.context(), method_file_restore(std::move(params), gate_, rt_),
                                 boost::asio::use_future);
  }
  Result<Json> restore(Json params) { return start(std::move(params)).get(); }

  fs::path ws_ = fs::weakly_canonical(home_.path()) / "ws";
  ManualClock clock_;
  host::GrantStore store_{clock_};
  GrantGate gate_{&store_, std::make_shared<QuietHostEnv>(fs::weakly_canonical(home_.path()))};
  Runtime rt_{1, 1};
};

TEST_F(FileRestore, ANumericVersionRestoresTheNewest) {
  const std::string key = (ws_ / "notes.txt").string();
  const WallTime now = std::chrono::system_clock::now();
  test::write_text(key, "one");
  ASSERT_TRUE(snapshot_before_write(judged(key), now - 2s));
  test::write_text(key, "two");
  ASSERT_TRUE(snapshot_before_write(judged(key), now - 1s));
  test::write_text(key, "three");
  const Json newest = read_history_index(history_dir_for(key))[0];

  Json out = ok(restore(Json{{"path", key}, {"version", 7}, {"page", ""}}));
  EXPECT_EQ(out["restored_from"], newest["file"]);
  EXPECT_EQ(out["file"], key);
  EXPECT_EQ(test::read_text(key), "two");
  EXPECT_EQ(store_.grant_queue_len(), 0u);

  EXPECT_EQ(restore(Json{{"path", key}, {"page", "nope"}}).error(), "客户端未配置工作区路径（page=nope）");
}

// A relative path names the file in the page's workspace, and its history
// is kept under that file's canonical place: every spelling of it reaches
// one history, two pages' "a.txt" have two, and a history kept under the
// relative text alone (as older versions kept it) is never reached.
TEST_F(FileRestore, ARelativePathIsKeyedByTheCanonicalPlaceOfItsFile) {
  const fs::path other = fs::weakly_canonical(home_.path()) / "other-ws";
  fs::create_directories(other);
  client::set_page_root("other", other.string());
  test::write_text(ws_ / "a.txt", "mine");
  test::write_text(other / "a.txt", "theirs");
  {
    auto hold = lock_history_folder(history_dir_for("a.txt"));
    ASSERT_TRUE(snapshot_locked("a.txt", source_of_text("OLD KEY"), std::chrono::system_clock::now()));
  }
  EXPECT_EQ(restore(Json{{"path", "a.txt"}}).error(), "这个文件还没有历史版本");

  ASSERT_TRUE(snapshot_before_write(judged((ws_ / "a.txt").string())));
  test::write_text(ws_ / "a.txt", "changed");
  struct Case {
    Json params;
    std::string key;
  } cases[] = {
      {Json{{"path", "a.txt"}}, (ws_ / "a.txt").string()},
      {Json{{"path", "./sub/../a.txt"}}, (ws_ / "a.txt").string()},
      {Json{{"path", (ws_ / "a.txt").string()}}, (ws_ / "a.txt").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json listed = ok(rt_.block_on(method_file_history(c.params, gate_)));
    EXPECT_EQ(listed["file"], c.key);
    EXPECT_GE(listed["count"], 1);
  }
  Json out = ok(restore(Json{{"path", "./a.txt"}}));
  EXPECT_EQ(out["file"], (ws_ / "a.txt").string());
  EXPECT_EQ(test::read_text(ws_ / "a.txt"), "mine");
  // The other page's a.txt has a history of its own: none yet.
  EXPECT_EQ(ok(rt_.block_on(method_file_history(Json{{"path", "a.txt"}, {"page", "other"}}, gate_)))["count"], 0);
  EXPECT_EQ(restore(Json{{"path", "a.txt"}, {"page", "other"}}).error(), "这个文件还没有历史版本");
  EXPECT_EQ(test::read_text(other / "a.txt"), "theirs");
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

// A name reached through a link in the workspace keeps its history where
// the link leads: a link to another file of the workspace, and one into a
// folder the user granted for the session, list and restore the history of
// the file they lead to, and the link stays a link.
TEST_F(FileRestore, ANameThroughALinkIsKeyedByWhereTheLinkLeads) {
  const fs::path shared = fs::weakly_canonical(home_.path()) / "shared";
  fs::create_directories(shared);
  fs::create_directories(ws_ / "real");
  test::write_text(ws_ / "real" / "notes.txt", "old");
  test::write_text(shared / "o.txt", "old");
  fs::create_symlink(ws_ / "real" / "notes.txt", ws_ / "notes-link");
  fs::create_symlink(shared, ws_ / "shared-link");
  store_.merge_session_grant(shared.string(), host::GrantOp::Read);
  store_.merge_session_grant(shared.string(), host::GrantOp::Write);
  struct Case {
    std::string name;
    fs::path file;
  } cases[] = {
      {"notes-link", ws_ / "real" / "notes.txt"},
      {"shared-link/o.txt", shared / "o.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(snapshot_before_write(judged(c.file.string())));
    test::write_text(c.file, "new");
    Json listed = ok(rt_.block_on(method_file_history(Json{{"path", c.name}}, gate_)));
    EXPECT_EQ(listed["file"], c.file.string());
    EXPECT_EQ(listed["count"], 1);
    Json out = ok(restore(Json{{"path", c.name}}));
    EXPECT_EQ(out["file"], c.file.string());
    EXPECT_EQ(test::read_text(c.file), "old");
  }
  EXPECT_TRUE(fs::is_symlink(ws_ / "notes-link"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "shared-link"));
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

// A restore's file work happens on the blocking pool: while it waits there,
// the thread that serves requests answers the next one (a ping stands in).
TEST_F(FileRestore, ARequestBehindARestoreIsAnsweredFirst) {
  test::write_text(ws_ / "big.txt", "old");
  ASSERT_TRUE(snapshot_before_write(judged((ws_ / "big.txt").string())));
  test::write_text(ws_ / "big.txt", "new");
  // The pool's one thread held until the ping has its answer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto hold = boost::asio::co_spawn(
      rt_.context(),
      [&]() -> boost::asio::awaitable<void> {
        std::function<void()> wait = [&holding, released] {
          holding = true;
          released.wait();
        };
        co_await rt_.run_blocking(std::move(wait));
      },
      boost::asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));
  auto restored = start(Json{{"path", "big.txt"}});
  auto ping = boost::asio::co_spawn(
      rt_.context(), []() -> boost::asio::awaitable<int> { co_return 1; }, boost::asio::use_future);
  ASSERT_EQ(ping.wait_for(test::kWait), std::future_status::ready);
  EXPECT_EQ(restored.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  hold.get();
  ASSERT_EQ(restored.wait_for(test::kWait), std::future_status::ready);
  EXPECT_TRUE(restored.get());
  EXPECT_EQ(test::read_text(ws_ / "big.txt"), "old");
}

// Outside the workspace the peer learns nothing of a file's history before
// the user has said yes: with history, without it, or with a version that
// does not exist, the restore is asked about and a refusal reads the same.
TEST_F(FileRestore, AnOutsideRestoreIsAskedTheSameWhateverItsHistory) {
  const fs::path dir = fs::weakly_canonical(home_.path()) / "outside";
  fs::create_directories(dir);
  const fs::path kept = dir / "kept.txt";
  test::write_text(kept, "old");
  ASSERT_TRUE(snapshot_before_write(judged(kept.string())));
  test::write_text(kept, "new");
  struct Case {
    fs::path file;
    std::optional<std::string> version;
    std::string allowed;  // the reply once allowed: an error text, or "" for a restore
  } cases[] = {
      {dir / "none.txt", std::nullopt, "这个文件还没有历史版本"},
      {kept, std::string("no-such-version"), "找不到版本 no-such-version"},
      {kept, std::nullopt, ""},
  };
  auto answered = [&](const Case& c, host::GrantVerdict verdict) {
    Json params{{"path", c.file.string()}};
    if (c.version) params["version"] = *c.version;
    auto pending = start(params);
    EXPECT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }, std::chrono::milliseconds(10000)));
    auto view = store_.peek_pending_grant();
    EXPECT_TRUE(view);
    if (!view) return Result<Json>(fail("no question"));
    EXPECT_EQ(view->path, c.file.string());
    EXPECT_EQ(view->op, host::GrantOp::Write);
    EXPECT_TRUE(store_.answer_grant(view->id, verdict));
    return pending.get();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto refused = answered(c, host::GrantVerdict::Deny);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().substr(0, refused.error().find(c.file.string())), "用户未授权访问 ");
    auto allowed = answered(c, host::GrantVerdict::AllowOnce);
    if (c.allowed.empty()) {
      EXPECT_TRUE(allowed) << allowed.error();
    } else {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().substr(0, c.allowed.size()), c.allowed);
    }
  }
  EXPECT_EQ(test::read_text(kept), "old");
}

// Listing a file outside the workspace asks to read it; a refusal lists
// nothing.
TEST_F(FileRestore, AnOutsideListingIsAskedForReading) {
  const fs::path outside = fs::weakly_canonical(home_.path()) / "outside" / "secret.txt";
  test::write_text(outside, "s");
  ASSERT_TRUE(snapshot_before_write(judged(outside.string())));
  for (auto verdict : {host::GrantVerdict::Deny, host::GrantVerdict::AllowOnce}) {
    auto pending = boost::asio::co_spawn(rt_.context(), method_file_history(Json{{"path", outside.string()}}, gate_),
                                         boost::asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }, std::chrono::milliseconds(10000)));
    auto view = store_.peek_pending_grant();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->path, outside.string());
    EXPECT_EQ(view->op, host::GrantOp::Read);
    ASSERT_TRUE(store_.answer_grant(view->id, verdict));
    auto r = pending.get();
    ASSERT_EQ(r.has_value(), verdict == host::GrantVerdict::AllowOnce);
    if (r) {
      EXPECT_EQ((*r)["count"], 1);
    }
  }
}

// The workspace root replaced by a link to an outside folder after it was
// set: a restore is refused, and nothing outside is written.
TEST_F(FileRestore, ARootReplacedByALinkIsRefused) {
  test::write_text(ws_ / "rel.txt", "saved");
  ASSERT_TRUE(snapshot_before_write(judged((ws_ / "rel.txt").string())));
  const fs::path outside = fs::weakly_canonical(home_.path()) / "outside";
  test::write_text(outside / "rel.txt", "OUTSIDE");
  fs::rename(ws_, fs::weakly_canonical(home_.path()) / "was");
  fs::create_directory_symlink(outside, ws_);
  const std::string refused =
      "工作区目录已被替换或移走：" + ws_.string() + " 已不是设置时的目录，不会跟随访问；请重新设置工作区";
  auto r = restore(Json{{"path", "rel.txt"}});
  ASSERT_FALSE(r) << "restored through the link";
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(rt_.block_on(method_file_history(Json{{"path", "rel.txt"}}, gate_)).error(), refused);
  EXPECT_EQ(test::read_text(outside / "rel.txt"), "OUTSIDE");
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

class HistoryCommands : public History {
 protected:
  HistoryCommands() {
    fs::create_directories(ws_);
    client::set_page_root("default", ws_.string());
    app_ = test::client_command_app({"vt_history_list", "vt_history_stats", "vt_history_backup", "vt_history_restore"});
    EXPECT_TRUE(test::wait_main_window(*app_));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }

  fs::path ws_ = fs::weakly_canonical(home_.path()) / "ws";
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(HistoryCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  test::write_text(ws_ / "c.txt", "first");
  const std::string key = (ws_ / "c.txt").string();
  auto text = [](const char* key_name, const char* cmd, const std::string& reason) {
    return Json(client::invalid_args_text(key_name, cmd, reason));
  };
  struct Case {
    const char* cmd;
    Json args;
    Json rejection;
  } cases[] = {
      {"vt_history_list", Json::object(),
       text("path", "vt_history_list", client::missing_key_reason("vt_history_list", "path"))},
      {"vt_history_backup", Json{{"path", 1}},
       text("path", "vt_history_backup", "invalid type: integer `1`, expected a string")},
      {"vt_history_restore", Json{{"version", "x"}},
       text("path", "vt_history_restore", client::missing_key_reason("vt_history_restore", "path"))},
      {"vt_history_restore", Json{{"path", key}, {"version", 5}},
       text("version", "vt_history_restore", "invalid type: integer `5`, expected a string")},
      {"vt_history_backup", Json{{"path", key}, {"page", 5}},
       text("page", "vt_history_backup", "invalid type: integer `5`, expected a string")},
      {"vt_history_list", Json{{"path", key}, {"page", "nope"}}, Json("客户端未配置工作区路径（page=nope）")},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args;
    EXPECT_EQ(r.error(), c.rejection);
  }
  EXPECT_FALSE(fs::exists(history_root()));

  Json saved = call("vt_history_backup", Json{{"path", "c.txt"}}).value_or(Json());
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["file"], key);
  const Json first = read_history_index(history_dir_for(key))[0];
  test::write_text(key, "second");
  Json restored = call("vt_history_restore", Json{{"path", key}, {"version", nullptr}}).value_or(Json());
  EXPECT_EQ(restored["restored_from"], first["file"]);
  EXPECT_EQ(test::read_text(key), "first");
  EXPECT_EQ(call("vt_history_list", Json{{"path", "c.txt"}, {"page", "default"}}).value_or(Json())["count"], 2);
  EXPECT_EQ(call("vt_history_stats", Json::object()).value_or(Json())["files"], 2);
  EXPECT_EQ(call("vt_history_backup", Json{{"path", "none"}}).value_or(Json())["skipped"], true);
  EXPECT_EQ(call("vt_history_restore", Json{{"path", "none"}}).error(), Json("这个文件还没有历史版本"));
}

// A file outside the page's workspace goes through the grant flow: the
// home folder's own files are refused by rule, others are asked about (and
// the user says no). The page neither keeps them, lists them nor restores
// over them.
TEST_F(HistoryCommands, AFileOutsideTheWorkspaceIsAskedAbout) {
  const fs::path profile = fs::weakly_canonical(home_.path());
  const fs::path rc = profile / ".bashrc", key = profile / ".ssh" / "id_probe";
  test::write_text(rc, "real rc");
  test::write_text(key, "KEY");
  for (const fs::path& f : {rc, key}) {
    auto hold = lock_history_folder(history_dir_for(f.string()));
    ASSERT_TRUE(snapshot_locked(f.string(), source_of_text("evil"), std::chrono::system_clock::now()));
  }
  auto asked = [&](const fs::path& f, host::GrantOp op) {
    return fmt::format(
        "用户未授权访问 {}（已明确【拒绝】该位置的{}）。请立即停止本次操作并询问用户，不要换路径或方式"
        "继续重试——再次尝试将被直接拒绝。",
        f.string(), host::op_label(op));
  };
  const std::string whole_home =
      "该位置不可授权：" + profile.string() + "（不允许整个用户目录，可指定其下的具体子目录）";
  struct Case {
    const char* cmd;
    fs::path file;
    std::string refusal;
  } cases[] = {
      {"vt_history_backup", rc, whole_home},
      {"vt_history_list", rc, whole_home},
      {"vt_history_restore", rc, whole_home},
      {"vt_history_backup", key, asked(key, host::GrantOp::Read)},
      {"vt_history_list", key, asked(key, host::GrantOp::Read)},
      {"vt_history_restore", key, asked(key, host::GrantOp::Write)},
  };
  host::GrantStore& store = test::client_grant_store(app_->handle());
  std::atomic<int> questions{0};
  std::atomic<bool> done{false};
  std::thread user([&] {
    while (!done.load()) {
      if (auto q = store.peek_pending_grant()) {
        EXPECT_EQ(q->path, key.string());
        if (store.answer_grant(q->id, host::GrantVerdict::Deny)) ++questions;
      }
      std::this_thread::yield();
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.file.string());
    auto r = call(c.cmd, Json{{"path", c.file.string()}});
    EXPECT_FALSE(r.has_value()) << r->dump();
    if (!r) {
      EXPECT_EQ(r.error(), Json(c.refusal));
    }
  }
  done = true;
  user.join();
  EXPECT_GE(questions.load(), 1);
  EXPECT_EQ(test::read_text(rc), "real rc");
  EXPECT_EQ(test::read_text(key), "KEY");
  for (const fs::path& f : {rc, key}) EXPECT_EQ(read_history_index(history_dir_for(f.string())).size(), 1u);
}

}  // namespace
}  // namespace vt::workspace
