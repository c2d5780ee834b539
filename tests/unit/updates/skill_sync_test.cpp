// skills_sync as a page calls it, against the fake control plane on
// loopback, in a throwaway data root: what a run installs, skips, prunes and
// refuses, what it leaves on disk after each failure, its report and its log
// line; and the tree hash on its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/client/data_dir.hpp"
#include "src/records/audit_chain.hpp"
#include "src/updates/skill_commands.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/skill_bundles.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::updates {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::HttpReply;
using test::SkillFiles;
using test::SkillSet;

const SkillFiles kAlpha = {
    {"SKILL.md", "# alpha\n"}, {"docs/guide.md", "step one\r\n"}, {"bin/x", std::string("\0\xff", 2)}};
const SkillFiles kBeta = {{"SKILL.md", "# beta\n"}};

// Every regular file under `root` (links followed), by "/"-separated path.
SkillFiles on_disk(const fs::path& root) {
  SkillFiles out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = test::read_text(it->path());
  }
  return out;
}

SkillFiles without_mark(SkillFiles files) {
  files.erase(std::string(kSkillBookkeepingFile));
  return files;
}

class SkillSync : public ::testing::Test {
 protected:
  void SetUp() override { test::LogCapture::get().clear(); }

  static client::CommandCall call_with(Json args) {
    return client::CommandCall{shell::AppHandle{}, client::Args("skills_sync", std::move(args))};
  }

  client::Reply run(Json cfg) {
    return Runtime::global().block_on(cmd_skills_sync(call_with(Json{{"cfg", std::move(cfg)}})));
  }

  Json cfg(std::string token = " t ") const {
    return Json{{"api_base", " " + fake_.http_base() + "// "}, {"token", std::move(token)}};
  }

  // A run that must resolve; its report.
  Json sync(std::string token = " t ") {
    auto r = run(cfg(std::move(token)));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  static Json report(std::size_t count, std::string error, std::vector<std::string> fetched, bool ok,
                     std::vector<std::string> pruned, std::vector<std::string> skipped, std::string version) {
    return Json{{"count", count},   {"error", error},     {"fetched", fetched}, {"ok", ok},
                {"pruned", pruned}, {"skipped", skipped}, {"version", version}};
  }

  // A run with its clock and limits given.
  Json sync_with(SkillSyncLimits limits) {
    auto c = read_skill_sync_config(cfg());
    EXPECT_TRUE(c);
    return Runtime::global().block_on(sync_skills(*c, held(), limits)).to_json();
  }

  // An installed skill from an earlier run.
  void install(const std::string& name, const SkillFiles& files) {
    auto b = read_remote_bundle(name, test::skill_bundle_json(files));
    ASSERT_TRUE(b);
    ASSERT_TRUE(install_skill(held(), name, *b));
  }

  // The skills folder as the command holds it, made when missing.
  SkillsFolder held() const {
    auto data = client::DataDir::open(data_, true);
    EXPECT_TRUE(data);
    auto dir = data->folder(kSkillsFolder, true);
    EXPECT_TRUE(dir);
    return SkillsFolder{std::move(*dir), dir_};
  }

  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test::write_text(p, bytes);
  }

  // The records of this module's target.
  static std::vector<test::LogCapture::Entry> sync_log() {
    std::vector<test::LogCapture::Entry> out;
    for (auto& e : test::LogCapture::get().entries()) {
      if (e.target == "quillon_client_lib::skill_sync") out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(kSkillTempPrefix)) out.push_back(e.path().filename().string());
    }
    return out;
  }

  test::TempHome home_;
  fs::path data_ = home_.path() / "data";
  test::ScopedEnv root_{"VT_DATA_ROOT", data_.string()};
  fs::path dir_ = data_ / "runtime" / "zph-home" / "skills";
  test::FakeControlPlane fake_;
};

// A link planted at runtime/ or on the way to the skills folder is refused
// before anything is fetched: nothing is installed or pruned where it points.
TEST_F(SkillSync, ALinkOnTheWayToTheSkillsFolderIsRefusedAndNothingOutsideChanges) {
  test::serve_skills(fake_, "v1", {{"alpha", kAlpha}});
  const fs::path outside = home_.path() / "outside";
  for (const fs::path& link : {data_ / "runtime", data_ / "runtime" / "zph-home", dir_}) {
    SCOPED_TRACE(link.string());
    fs::remove_all(data_);
    fs::remove_all(outside);
    // What the link leads to holds a skill this client marked as its own, which a prune would remove.
    const fs::path theirs = link == dir_                ? outside
                            : link == data_ / "runtime" ? outside / "zph-home" / "skills"
                                                        : outside / "skills";
    put(theirs / "old" / std::string(kSkillBookkeepingFile), skill_bookkeeping_text("old", ""));
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    const auto before = on_disk(outside);

    Json r = sync();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("创建下发目录失败：数据目录 ")) << r["error"];
    EXPECT_EQ(on_disk(outside), before);
    EXPECT_TRUE(fake_.http_requests().empty());
  }
}

// The skills folder and a link to a folder outside trade places while runs
// install and prune: each run works in the folder it held or is refused,
// and nothing lands in or goes from the folder outside.
TEST_F(SkillSync, ASkillsFolderExchangedForALinkWhileRunsWorkChangesNothingOutside) {
  const fs::path outside = home_.path() / "outside";
  put(outside / "old" / std::string(kSkillBookkeepingFile), skill_bookkeeping_text("old", ""));
  put(outside / "keep.txt", "kept");
  const auto before = on_disk(outside);
  // Listed with a hash no install gives, so every run installs alpha again.
  fake_.on_http(
      "/api/v1/skills/bundle",
      HttpReply{200, Json{{"version", "v"}, {"skills", {{{"name", "alpha"}, {"sha256", "changed"}}}}}.dump()});
  fake_.on_http("/api/v1/skills/bundle/alpha", HttpReply{200, test::skill_bundle_json(kAlpha).dump()});
  fs::create_directories(dir_);
  constexpr int kRuns = 150;
  constexpr int kMaxRuns = 3000;
  int installed = 0;
  {
    test::FolderSwapper swapper(dir_, outside);
    // On past kRuns until the swapper has swapped and a run has installed:
    // a loaded machine may hold either side for many runs.
    for (int i = 0; i < kRuns || ((installed == 0 || swapper.swaps() == 0) && i < kMaxRuns); ++i) {
      Json r = sync();
      if (r["fetched"] == Json::array({"alpha"})) ++installed;
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_GT(installed, 0);
  EXPECT_EQ(on_disk(outside), before);
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
}

TEST_F(SkillSync, FirstRunInstallsEverySkillAndTheSecondSkipsThemWithOneRequest) {
  test::serve_skills(fake_, "v1", {{"alpha", kAlpha}, {"beta", kBeta}});
  Json first = sync();
  EXPECT_EQ(first, report(2, "", {"alpha", "beta"}, true, {}, {}, "v1"));
  EXPECT_EQ(json::dump(first), R"({"count":2,"error":"","fetched":["alpha","beta"],"ok":true,)"
                               R"("pruned":[],"skipped":[],"version":"v1"})");
  EXPECT_EQ(skills_dir(), dir_);
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
  EXPECT_EQ(test::read_text(dir_ / "alpha" / kSkillBookkeepingFile), "{\n  \"name\": \"alpha\",\n  \"sha256\": \"" +
                                                                         test::skill_tree_hash(kAlpha) +
                                                                         "\",\n  \"source\": \"cloud\"\n}");
  EXPECT_EQ(*hash_skill_tree(dir_ / "beta"), test::skill_tree_hash(kBeta));
  EXPECT_TRUE(leftovers().empty());

  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/v1/skills/bundle");
  EXPECT_EQ(seen[1].path, "/api/v1/skills/bundle/alpha");
  EXPECT_EQ(seen[2].path, "/api/v1/skills/bundle/beta");
  for (const auto& r : seen) EXPECT_EQ(test::find_header(r.headers, "Authorization"), "Bearer t") << r.path;

  auto entries = sync_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].text, "[skills_sync] base=" + dir_.string() +
                                 R"( ok=true version="v1" fetched=Array [String("alpha"), String("beta")] )"
                                 R"(pruned=Array [] err="")");

  Json second = sync();
  EXPECT_EQ(second, report(2, "", {}, true, {}, {"alpha", "beta"}, "v1"));
  EXPECT_EQ(fake_.http_requests().size(), 4u);
  EXPECT_EQ(test::skill_bundle_requests(fake_), 2u);
}

TEST_F(SkillSync, PrunesOnlyMarkedFoldersAndNeverThroughALink) {
  install("alpha", kAlpha);
  install("beta", kBeta);
  install("gamma", kBeta);
  put(dir_ / "mine" / "notes.md", "the user's own");  // no mark: never pruned
  put(dir_ / "Upper" / kSkillBookkeepingFile, "{}");  // outside the name rule: never counted
  const fs::path outside = home_.path() / "outside";
  put(outside / "keep.txt", "kept");
  fs::create_directory_symlink(outside, dir_ / "beta" / "link");
  fs::create_directory_symlink(outside, dir_ / "gamma-link");  // a skill folder that is itself a link
  put(outside / kSkillBookkeepingFile, "{}");

  test::serve_skills(fake_, "v2", {{"alpha", kAlpha}});
  EXPECT_EQ(sync(), report(1, "", {}, true, {"beta", "gamma", "gamma-link"}, {"alpha"}, "v2"));
  EXPECT_FALSE(fs::exists(dir_ / "beta"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "gamma-link")));
  EXPECT_EQ(on_disk(outside), (SkillFiles{{"keep.txt", "kept"}, {std::string(kSkillBookkeepingFile), "{}"}}));
  EXPECT_EQ(on_disk(dir_ / "mine"), (SkillFiles{{"notes.md", "the user's own"}}));
  EXPECT_TRUE(fs::exists(dir_ / "Upper"));

  // An index without "skills" withdraws every cloud skill, and is no error.
  fake_.on_http("/api/v1/skills/bundle", HttpReply{200, R"({"version":"v3"})"});
  EXPECT_EQ(sync(), report(0, "", {}, true, {"alpha"}, {}, "v3"));
  EXPECT_TRUE(fs::exists(dir_ / "mine"));
}

TEST_F(SkillSync, AnEscapingPathWritesNothingAndKeepsTheOldSkill) {
  install("alpha", kAlpha);
  const fs::path absolute = home_.path() / "abs-target";
  for (const std::string& bad : {std::string("../escape"), absolute.string(), std::string("a:b"),
                                 std::string("a\0b", 3), std::string("sub\\..\\..\\up")}) {
    SCOPED_TRACE(bad);
    Json files = Json::array({Json{{"path", "SKILL.md"}, {"content", "new"}}, Json{{"path", bad}, {"content", "x"}}});
    fake_.on_http("/api/v1/skills/bundle",
                  HttpReply{200, Json{{"skills", {{{"name", "alpha"}, {"sha256", "changed"}}}}}.dump()});
    fake_.on_http("/api/v1/skills/bundle/alpha", HttpReply{200, Json{{"files", files}}.dump()});
    EXPECT_EQ(sync(), report(1, "技能 alpha 的文件路径越界：" + bad, {}, false, {}, {}, ""));
    EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
  }
}

TEST_F(SkillSync, LimitsSitAtTheirEdgeAndFailuresJoinInNameOrder) {
  SkillFiles at_count;
  for (std::size_t i = 0; i < kMaxSkillFiles; ++i) at_count[fmt::format("f{:03}.md", i)] = "x";
  SkillFiles over_count = at_count;
  over_count["one-more.md"] = "x";
  ASSERT_EQ(at_count.size(), 200u);
  ASSERT_EQ(over_count.size(), 201u);
  const SkillFiles at_size = {{"f.bin", std::string(kMaxSkillFileBytes, '\x01')}};
  const SkillFiles over_size = {{"f.bin", std::string(kMaxSkillFileBytes + 1, '\x01')}};
  test::serve_skills(
      fake_, "v", {{"count-at", at_count}, {"count-over", over_count}, {"size-at", at_size}, {"size-over", over_size}});
  fake_.on_http("/api/v1/skills/bundle/zz-gone", HttpReply{404});
  Json index = test::skill_index_json("v", {{"count-at", at_count},
                                            {"count-over", over_count},
                                            {"size-at", at_size},
                                            {"size-over", over_size},
                                            {"zz-gone", {}}});
  fake_.on_http("/api/v1/skills/bundle", HttpReply{200, index.dump()});

  EXPECT_EQ(sync(), report(5,
                           "技能 count-over 文件数超限（201>200）; 技能 size-over 的 f.bin 超限（>524288B）; "
                           "HTTP 404 Not Found @ " +
                               fake_.http_base() + "/api/v1/skills/bundle/zz-gone",
                           {"count-at", "size-at"}, false, {}, {}, "v"));
  EXPECT_EQ(without_mark(on_disk(dir_ / "count-at")), at_count);
  EXPECT_EQ(without_mark(on_disk(dir_ / "size-at")), at_size);
  for (const char* gone : {"count-over", "size-over", "zz-gone"}) EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillSync, AHashMismatchKeepsTheOldFolderAndTheRunGoesOn) {
  install("alpha", kAlpha);
  install("gamma", kBeta);
  const SkillFiles changed = {{"SKILL.md", "# alpha 2\n"}};
  test::serve_skills(fake_, "v4", {{"alpha", changed}, {"beta", kBeta}});
  Json lying = test::skill_bundle_json(changed);
  lying["sha256"] = std::string(64, 'a');
  fake_.on_http("/api/v1/skills/bundle/alpha", HttpReply{200, lying.dump()});

  EXPECT_EQ(sync(), report(2,
                           "技能 alpha 下发内容哈希不符（远端 " + std::string(64, 'a') + " / 本地 " +
                               test::skill_tree_hash(changed) + "）",
                           {"beta"}, false, {"gamma"}, {}, "v4"));
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
  EXPECT_EQ(without_mark(on_disk(dir_ / "beta")), kBeta);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillSync, AFailedIndexChangesNothing) {
  install("alpha", kAlpha);
  put(dir_ / "mine" / "a.md", "a");
  fake_.on_http("/api/v1/skills/bundle", HttpReply{401, R"({"skills":[]})"});
  EXPECT_EQ(sync(),
            report(0, "HTTP 401 Unauthorized @ " + fake_.http_base() + "/api/v1/skills/bundle", {}, false, {}, {}, ""));
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
  EXPECT_TRUE(fs::exists(dir_ / "mine" / "a.md"));
  EXPECT_EQ(fake_.http_requests().size(), 1u);
}

TEST_F(SkillSync, AnEmptyBaseEndsTheRunWithTheFolderMade) {
  for (const char* base : {"", " / "}) {
    auto r = run(Json{{"api_base", base}, {"token", "t"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, report(0, "未提供 api_base", {}, false, {}, {}, ""));
  }
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fake_.http_requests().empty());
}

TEST_F(SkillSync, ArgumentsThatDoNotReadAreRejected) {
  auto missing = Runtime::global().block_on(cmd_skills_sync(call_with(Json::object())));
  EXPECT_EQ(missing.error(),
            "invalid args `cfg` for command `skills_sync`: command skills_sync missing required key cfg");
  auto wrong = run(Json{{"api_base", 1}});
  EXPECT_EQ(wrong.error(), "invalid args `cfg` for command `skills_sync`: invalid type: integer, expected a string");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SkillSync, ALinkLoopFailsThatFolderOnlyAndEndsTheWalk) {
  install("loopy", kBeta);
  fs::create_directories(dir_ / "loopy" / "sub");
  fs::create_directory_symlink("..", dir_ / "loopy" / "sub" / "back");
  auto hash = hash_skill_tree(dir_ / "loopy");
  ASSERT_FALSE(hash);
  EXPECT_TRUE(hash.error().starts_with("遍历失败: ")) << hash.error();

  // Unhashable: neither skipped nor pruned, though it carries the mark.
  fake_.on_http("/api/v1/skills/bundle", HttpReply{200, R"({"version":"v","skills":[]})"});
  EXPECT_EQ(sync(), report(0, "", {}, true, {}, {}, "v"));
  EXPECT_TRUE(fs::exists(dir_ / "loopy" / "SKILL.md"));

  // Listed, it is fetched again and replaced; the loop goes as a link.
  test::serve_skills(fake_, "v", {{"loopy", kAlpha}});
  EXPECT_EQ(sync(), report(1, "", {"loopy"}, true, {}, {}, "v"));
  EXPECT_EQ(without_mark(on_disk(dir_ / "loopy")), kAlpha);
}

TEST_F(SkillSync, TreeHashCountsRegularFilesBelowTheTopMarkOnly) {
  const fs::path f = home_.path() / "tree";
  EXPECT_EQ(*hash_skill_tree(f), records::sha256_hex(""));  // not there: no files
  put(f / "a.md", "a");
  put(f / "a" / "b.md", "b");
  put(f / "sub" / kSkillBookkeepingFile, "counted");
  put(f / kSkillBookkeepingFile, "left out");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);  // never opened: the walk would block on it
  fs::create_symlink(f / "a.md", f / "alias.md");
  fs::create_symlink(f / "nowhere", f / "dangling");
  const SkillFiles expected = {
      {"a.md", "a"}, {"a/b.md", "b"}, {"alias.md", "a"}, {"sub/" + std::string(kSkillBookkeepingFile), "counted"}};
  EXPECT_EQ(*hash_skill_tree(f), test::skill_tree_hash(expected));
}

TEST_F(SkillSync, ALeftoverTemporaryFolderIsClearedAndNeverCounted) {
  put(dir_ / ".tmp-alpha" / "junk", "from a stopped install");
  put(dir_ / ".tmp-alpha" / kSkillBookkeepingFile, "{}");
  test::serve_skills(fake_, "v", {{"beta", kBeta}});
  EXPECT_EQ(sync(), report(1, "", {"beta"}, true, {}, {}, "v"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{".tmp-alpha"});

  test::serve_skills(fake_, "v", {{"alpha", kAlpha}, {"beta", kBeta}});
  EXPECT_EQ(sync(), report(2, "", {"alpha"}, true, {}, {"beta"}, "v"));
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillSync, TheLogNeverHoldsTheToken) {
  const std::string token = "tok-secret-123";
  // The page put the token into the address as well: the reply keeps the
  // address as requested, the log masks it.
  auto r = run(Json{{"api_base", fake_.http_base() + "/x?k=" + token}, {"token", token}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["error"], "HTTP 404 Not Found @ " + fake_.http_base() + "/x?k=" + token + "/api/v1/skills/bundle");
  for (const auto& e : test::LogCapture::get().entries()) EXPECT_EQ(e.text.find(token), std::string::npos) << e.text;
  auto entries = sync_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text.find(token), std::string::npos) << entries[0].text;
  EXPECT_NE(entries[0].text.find("x?k=***/api"), std::string::npos) << entries[0].text;
}

// A short token is masked where it stands, and the words that merely hold
// its letters are left readable; a longer one is masked wherever it is.
TEST(SkillSyncLog, AShortTokenIsMaskedWhereItStandsOnly) {
  struct Case {
    std::string token, error, logged;
  };
  const Case cases[] = {
      {"ab", "HTTP 401 @ http://h/x?k=ab&about=labs", "HTTP 401 @ http://h/x?k=***&about=labs"},
      {"ab", "ab", "***"},
      {"ab", "table (ab). abab", "table (***). abab"},
      {"ab", "令牌ab无效", "令牌***无效"},
      {" ab ", "cab ab", "cab ***"},
      {"-x-", "a-x-b", "a***b"},
      // A token as long as a real one is masked inside words too.
      {"tok-secret-123", "k=tok-secret-123/api xtok-secret-1234", "k=***/api x***4"},
      {"1234567", "x12345678 1234567", "x12345678 ***"},
  };
  for (const Case& c : cases) {
    SkillSyncReport r;
    r.version = c.error;
    r.error = c.error;
    const std::string dumped = json::dump(Json(c.logged));
    EXPECT_EQ(skills_sync_log_line("b", r, c.token),
              "[skills_sync] base=b ok=false version=" + dumped + " fetched=Array [] pruned=Array [] err=" + dumped)
        << c.token << " in " << c.error;
  }
}

TEST_F(SkillSync, RunsAtTheSameTimeTakeTurns) {
  test::serve_skills(fake_, "v", {{"alpha", kAlpha}});
  // A slow index keeps the first run busy while the second one asks.
  fake_.on_http("/api/v1/skills/bundle",
                HttpReply{200, test::skill_index_json("v", {{"alpha", kAlpha}}).dump(), {}, test::Ms(100)});
  auto a = boost::asio::co_spawn(Runtime::global().executor(), cmd_skills_sync(call_with(Json{{"cfg", cfg()}})),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(Runtime::global().executor(), cmd_skills_sync(call_with(Json{{"cfg", cfg()}})),
                                 boost::asio::use_future);
  client::Reply ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Whichever came first installed alpha; the other found it in place.
  std::vector<Json> fetched = {(*ra)["fetched"], (*rb)["fetched"]};
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<Json>{Json::array(), Json::array({"alpha"})}));
  EXPECT_EQ(test::skill_bundle_requests(fake_), 1u);
  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/api/v1/skills/bundle/alpha") << json::dump(*ra) << json::dump(*rb);
}

// The index is bounded by its names and by its bytes; past either the run
// ends at once, refused with a text that says so, and nothing changes.
TEST_F(SkillSync, AnIndexPastItsBoundsIsRefusedAndChangesNothing) {
  install("alpha", kAlpha);
  auto index_of = [](std::size_t names) {
    Json skills = Json::array();
    for (std::size_t i = 0; i < names; ++i) skills.push_back(Json{{"name", fmt::format("s{}", i)}, {"sha256", "x"}});
    return Json{{"version", "v"}, {"skills", std::move(skills)}}.dump();
  };
  struct Case {
    std::size_t names;
    std::string error;
  } cases[] = {
      {kMaxSkillIndexEntries + 1, "技能索引过大：1001 项，上限 1000 项"},
      {100000, "响应过大 " + fake_.http_base() + "/api/v1/skills/bundle: 响应体超过上限 (2097152 字节)"},
  };
  for (const auto& c : cases) {
    fake_.on_http("/api/v1/skills/bundle", HttpReply{200, index_of(c.names)});
    EXPECT_EQ(sync(), report(0, c.error, {}, false, {}, {}, "")) << c.names;
  }
  EXPECT_EQ(test::skill_bundle_requests(fake_), 0u);
  EXPECT_EQ(without_mark(on_disk(dir_ / "alpha")), kAlpha);
}

// Once a run's time is spent no further skill is asked for; what is not
// listed any more is still pruned.
TEST_F(SkillSync, AWholeRunStopsAtItsBudget) {
  install("old", kBeta);
  test::serve_skills(fake_, "v", {{"alpha", kAlpha}, {"beta", kBeta}, {"gamma", kBeta}});
  ManualClock clock;
  SkillSyncLimits limits;
  limits.clock = &clock;
  limits.budget = std::chrono::seconds(60);
  // Alpha's reply leaves as the run's minute has passed.
  HttpReply slow{200, test::skill_bundle_json(kAlpha).dump(), {}, test::Ms(60000)};
  std::atomic<bool> moved = false;
  slow.release_when = [&] {
    if (!moved.exchange(true)) clock.advance(std::chrono::seconds(61));
    return true;
  };
  fake_.on_http("/api/v1/skills/bundle/alpha", slow);
  EXPECT_EQ(sync_with(limits),
            report(3, "技能同步超出时限（60 秒），余下 2 个技能未下发", {"alpha"}, false, {"old"}, {}, "v"));
  EXPECT_EQ(test::skill_bundle_requests(fake_), 1u);
}

// A request that would outlast the run is cut to the time the run has left.
TEST_F(SkillSync, ARequestIsCutToTheRunsTimeLeft) {
  test::serve_skills(fake_, "v", {{"alpha", kAlpha}, {"beta", kBeta}});
  ManualClock clock;
  SkillSyncLimits limits;
  limits.clock = &clock;
  limits.budget = std::chrono::minutes(10);
  limits.fetch_timeout = std::chrono::minutes(10);
  HttpReply moving{200, test::skill_bundle_json(kAlpha).dump(), {}, test::Ms(60000)};
  std::atomic<bool> moved = false;
  moving.release_when = [&] {
    if (!moved.exchange(true)) clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    return true;
  };
  fake_.on_http("/api/v1/skills/bundle/alpha", moving);
  // Beta never answers within the ten minutes a request alone may take.
  HttpReply never{200, "{}", {}, test::Ms(600000)};
  never.release_when = [] { return false; };
  fake_.on_http("/api/v1/skills/bundle/beta", never);
  Json r = sync_with(limits);
  EXPECT_EQ(r["fetched"], Json::array({"alpha"}));
  EXPECT_EQ(r["ok"], false);
  const std::string beta_url = fake_.http_base() + "/api/v1/skills/bundle/beta";
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("请求失败 " + beta_url + ": ")) << r["error"];
}

// Whichever step stops an install, its temporary folder goes with it.
TEST_F(SkillSync, NoTemporaryFolderOutlivesAFailedInstall) {
  auto file = [](const char* path, const char* content, const char* encoding = "") {
    return Json{{"path", path}, {"content", content}, {"encoding", encoding}};
  };
  const std::string tmp = (dir_ / ".tmp-broken").string();
  struct Case {
    const char* step;
    Json files;
    std::string error_start;
  } cases[] = {
      {"decode", Json::array({file("a.md", "x"), file("b.md", "!!", "base64")}),
       "base64 解码失败 b.md: invalid byte 0x21 at offset 0"},
      {"folder", Json::array({file("d", "x"), file("d/e", "y")}), "创建目录失败: "},
      {"write", Json::array({file("d/e", "y"), file("d", "x")}), "写入失败 " + tmp + "/d: " + os_error_text(EISDIR)},
      {"bookkeeping", Json::array({file(".vt-skill.json/x", "y")}), "写记账失败: " + os_error_text(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fake_.on_http("/api/v1/skills/bundle",
                  HttpReply{200, Json{{"version", "v"}, {"skills", {{{"name", "broken"}, {"sha256", "x"}}}}}.dump()});
    fake_.on_http("/api/v1/skills/bundle/broken", HttpReply{200, Json{{"files", c.files}}.dump()});
    Json r = sync();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << r["error"];
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(dir_ / "broken"));
  }
}

}  // namespace
}  // namespace vt::updates
