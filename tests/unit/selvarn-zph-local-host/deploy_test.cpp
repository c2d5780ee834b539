// Profile deployment: copies only what changed (times kept), the baseline's
// exact text, pruning of files an older template had, and pruning that never
// reaches out of the profiles folder through an entry's text or a link.
#include "zph_local_host/deploy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "grant_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
using vt::test::read_text;
using vt::test::write_text;

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(templ_);
    fs::create_directories(profiles_);
    vt::test::LogCapture::get().clear();
  }

  void put_template(const std::string& rel, const std::string& text) {
    fs::create_directories((templ_ / rel).parent_path());
    write_text(templ_ / rel, text);
  }
  // Old times on every deployed file, so a rewrite cannot go unseen.
  std::map<std::string, fs::file_time_type> age_profile_files() {
    std::map<std::string, fs::file_time_type> times;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& e : fs::recursive_directory_iterator(profiles_)) {
      if (!e.is_regular_file() || e.path().filename() == ".vt-baseline.json") continue;
      fs::last_write_time(e.path(), old);
      times[e.path().string()] = fs::last_write_time(e.path());
    }
    return times;
  }
  std::map<std::string, fs::file_time_type> profile_times() {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& e : fs::recursive_directory_iterator(profiles_)) {
      if (e.is_regular_file() && e.path().filename() != ".vt-baseline.json") {
        times[e.path().string()] = fs::last_write_time(e.path());
      }
    }
    return times;
  }
  std::string baseline() { return read_text(profiles_ / ".vt-baseline.json"); }
  void set_baseline(const std::vector<std::string>& files) {
    write_text(profiles_ / ".vt-baseline.json", baseline_text({"old", files}));
  }

  test::TempTree tree_{"vt-deploy"};
  fs::path root_{tree_.path()};
  fs::path templ_{root_ / "template"};
  fs::path profiles_{root_ / "home" / "profiles"};
};

TEST_F(Deploy, FirstDeploymentCopiesAllAndSecondKeepsTimesAndBaseline) {
  put_template("b.txt", "bee");
  put_template("a/z.json", "{}");
  put_template("a/deep/c.md", "sea");
  put_template("B.txt", "capital");

  ASSERT_EQ(deploy_profile(templ_, profiles_, "0.2.11"), std::size_t{0});
  EXPECT_EQ(read_text(profiles_ / "a/deep/c.md"), "sea");
  EXPECT_EQ(read_text(profiles_ / "B.txt"), "capital");
  const std::string first = baseline();
  EXPECT_EQ(first,
            "{\n  \"version\": \"0.2.11\",\n  \"files\": [\n    \"B.txt\",\n    \"a/deep/c.md\",\n"
            "    \"a/z.json\",\n    \"b.txt\"\n  ]\n}");

  const auto aged = age_profile_files();
  ASSERT_EQ(deploy_profile(templ_, profiles_, "0.2.11"), std::size_t{0});
  EXPECT_EQ(profile_times(), aged);
  EXPECT_EQ(baseline(), first);

  // One changed file is copied; its neighbours keep their times.
  put_template("a/z.json", "{\"x\":1}");
  ASSERT_EQ(deploy_profile(templ_, profiles_, "0.2.11"), std::size_t{0});
  EXPECT_EQ(read_text(profiles_ / "a/z.json"), "{\"x\":1}");
  auto now = profile_times();
  EXPECT_NE(now[(profiles_ / "a/z.json").string()], aged.at((profiles_ / "a/z.json").string()));
  now.erase((profiles_ / "a/z.json").string());
  auto rest = aged;
  rest.erase((profiles_ / "a/z.json").string());
  EXPECT_EQ(now, rest);
}

TEST_F(Deploy, EmptyTemplateWritesAnEmptyList) {
  ASSERT_EQ(deploy_profile(templ_, profiles_, "v"), std::size_t{0});
  EXPECT_EQ(baseline(), "{\n  \"version\": \"v\",\n  \"files\": []\n}");
}

TEST_F(Deploy, FileGoneFromTemplateIsPrunedAndOthersStay) {
  put_template("keep.txt", "k");
  put_template("old/gone.txt", "g");
  ASSERT_EQ(deploy_profile(templ_, profiles_, "1"), std::size_t{0});
  write_text(profiles_ / "engine-made.txt", "e");  // never in a baseline

  fs::remove(templ_ / "old/gone.txt");
  ASSERT_EQ(deploy_profile(templ_, profiles_, "2"), std::size_t{1});
  EXPECT_FALSE(fs::exists(profiles_ / "old/gone.txt"));
  EXPECT_TRUE(fs::is_directory(profiles_ / "old"));  // folders left empty stay
  EXPECT_TRUE(fs::exists(profiles_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(profiles_ / "engine-made.txt"));
  EXPECT_EQ(baseline(), "{\n  \"version\": \"2\",\n  \"files\": [\n    \"keep.txt\"\n  ]\n}");

  // Nothing is left to prune at the next start.
  ASSERT_EQ(deploy_profile(templ_, profiles_, "2"), std::size_t{0});
}

TEST_F(Deploy, EntriesThatMustNotBePruned) {
  put_template("current.txt", "c");
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_text(outside / "victim", "v");
  write_text(root_ / "home" / "sibling", "s");
  write_text(profiles_ / "a..b", "dots");
  write_text(profiles_ / "a:b", "colon");
  write_text(profiles_ / "x", "short");
  fs::create_symlink(outside, profiles_ / "link");             // folder link out of the profiles folder
  fs::create_symlink(outside / "victim", profiles_ / "last");  // a final link: the link goes, not its target
  write_text(profiles_ / "plain", "p");

  set_baseline({
      "../sibling",
      "../home/sibling",
      "a..b",
      "a:b",
      "/etc/hostname",
      "\\x",
      std::string("x\0y", 3),
      "gone-by-hand",  // deleted by hand: not counted, no warning
      "link/victim",   // parent's canonical form lies outside
      "last",
      "plain",
      "current.txt",
  });
  ASSERT_EQ(deploy_profile(templ_, profiles_, "new"), std::size_t{2});

  EXPECT_EQ(read_text(root_ / "home" / "sibling"), "s");
  EXPECT_EQ(read_text(outside / "victim"), "v");
  for (const char* kept : {"a..b", "a:b", "x", "current.txt"}) EXPECT_TRUE(fs::exists(profiles_ / kept)) << kept;
  EXPECT_FALSE(fs::exists(fs::symlink_status(profiles_ / "last")));
  EXPECT_FALSE(fs::exists(profiles_ / "plain"));

  const auto& logs = vt::test::LogCapture::get();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[deploy] 修剪遗留基线文件失败 link/victim: "));
  EXPECT_FALSE(logs.contains("gone-by-hand"));
  EXPECT_EQ(baseline(), "{\n  \"version\": \"new\",\n  \"files\": [\n    \"current.txt\"\n  ]\n}");
}

TEST_F(Deploy, LinkInsideTheProfilesFolderIsFollowed) {
  put_template("keep", "k");
  fs::create_directories(profiles_ / "real");
  write_text(profiles_ / "real/old.txt", "o");
  fs::create_symlink(profiles_ / "real", profiles_ / "alias");
  set_baseline({"alias/old.txt"});
  ASSERT_EQ(deploy_profile(templ_, profiles_, "v"), std::size_t{1});
  EXPECT_FALSE(fs::exists(profiles_ / "real/old.txt"));
}

TEST_F(Deploy, ALinkPlantedAtATemplateNameIsReplacedNotWrittenThrough) {
  put_template("sdk/cordis.yml", "template");
  const fs::path user_file = root_ / "user.yml";
  const fs::path user_dir = root_ / "user-dir";
  write_text(user_file, "mine");
  fs::create_directories(user_dir);
  fs::create_directories(profiles_ / "sdk");
  fs::create_symlink(user_file, profiles_ / "sdk" / "cordis.yml");
  EXPECT_TRUE(deploy_profile(templ_, profiles_, "v").has_value());
  EXPECT_EQ(read_text(user_file), "mine");
  EXPECT_EQ(read_text(profiles_ / "sdk" / "cordis.yml"), "template");
  EXPECT_FALSE(fs::is_symlink(profiles_ / "sdk" / "cordis.yml"));

  // A folder on the way planted as a link to a folder outside is refused
  // rather than written into.
  put_template("aclrunner/cordis.yml", "acl");
  fs::create_directory_symlink(user_dir, profiles_ / "aclrunner");
  auto r = deploy_profile(templ_, profiles_, "v");
  EXPECT_TRUE(fs::is_empty(user_dir));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建 profile 目录失败: ")) << r.error();
}

TEST_F(Deploy, StaleEntriesThatCannotGoAreWarnedAndNotCounted) {
  put_template("keep", "k");
  fs::create_directories(profiles_ / "folder/inner");
  set_baseline({"", "folder", "gone/deeper"});
  ASSERT_EQ(deploy_profile(templ_, profiles_, "v"), std::size_t{0});
  const auto& logs = vt::test::LogCapture::get();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[deploy] 修剪遗留基线文件失败 : "));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "[deploy] 修剪遗留基线文件失败 folder: "));
  EXPECT_FALSE(logs.contains("gone/deeper"));
  EXPECT_TRUE(fs::is_directory(profiles_ / "folder/inner"));
}

TEST_F(Deploy, UnreadableBaselinesAreReplacedWithoutPruning) {
  put_template("keep", "k");
  write_text(profiles_ / "stale", "s");
  for (std::string old : {std::string("not json"), std::string("{\"version\":\"1\"}"),
                          std::string("{\"version\":\"1\",\"files\":[\"stale\"],\"files\":[]}"),
                          std::string("{\"version\":\"1\",\"files\":[\"stale\"]}\xff")}) {
    SCOPED_TRACE(old);
    write_text(profiles_ / ".vt-baseline.json", old);
    ASSERT_EQ(deploy_profile(templ_, profiles_, "2"), std::size_t{0});
    EXPECT_TRUE(fs::exists(profiles_ / "stale"));
    EXPECT_EQ(baseline(), "{\n  \"version\": \"2\",\n  \"files\": [\n    \"keep\"\n  ]\n}");
  }
}

TEST_F(Deploy, Failures) {
  const fs::path missing = root_ / "no-template";
  EXPECT_EQ(deploy_profile(missing, profiles_, "v"),
            fail("读取目录失败 " + missing.string() + ": No such file or directory (os error 2)"));

  put_template("a/f.txt", "f");
  write_text(profiles_ / "a", "a file where a folder belongs");
  auto r = deploy_profile(templ_, profiles_, "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建 profile 目录失败: ")) << r.error();

  fs::remove(profiles_ / "a");
  fs::create_directories(profiles_ / "a/f.txt");  // a folder where the file goes
  r = deploy_profile(templ_, profiles_, "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("部署 profile 失败 a/f.txt: ")) << r.error();
  EXPECT_FALSE(fs::exists(profiles_ / ".vt-baseline.json"));
}

TEST(DeployParts, WalkFollowsLinksOnceAndSkipsLoops) {
  test::TempTree tree("vt-walk");
  const fs::path root = tree.path();
  fs::create_directories(root / "t/sub");
  fs::create_directories(root / "elsewhere");
  write_text(root / "t/sub/f", "f");
  write_text(root / "elsewhere/e", "e");
  fs::create_symlink(root / "elsewhere", root / "t/linked");
  fs::create_symlink(root / "t/sub/f", root / "t/file-link");
  fs::create_symlink(root / "t", root / "t/sub/loop");  // back to the top
  fs::create_symlink(root / "nowhere", root / "t/dangling");
  ASSERT_EQ(::mkfifo((root / "t/pipe").c_str(), 0600), 0);

  std::vector<std::string> files;
  ASSERT_TRUE(walk_template(root / "t", root / "t", files).has_value());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"file-link", "linked/e", "sub/f"}));
}

TEST(DeployParts, PathToSlashString) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\b", "C:/a/b"},     {"C:\\a\\b\\", "C:/a/b/"},      {"/x//y/./z/", "/x//y/./z/"},
      {"it's here", "it's here"}, {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_to_slash_string(in), want) << in;
}

TEST(DeployParts, StaleEntryFilter) {
  const std::vector<std::string> current{"Keep", "a/b"};
  const std::vector<std::string> old{"Keep", "keep", "a/b",   "",          "a\\b",        "x/../y", "a..b",
                                     "c:/d", "/abs", "\\abs", "tab\there", "ok/fine.txt", "keep"};
  StaleBaselineEntries stale(old, current);
  std::vector<std::string> got;
  while (auto e = stale.next()) got.push_back(*e);
  // Letter case counts; order and repeats follow the old list.
  EXPECT_EQ(got, (std::vector<std::string>{"keep", "", "a\\b", "ok/fine.txt", "keep"}));
}

TEST(DeployParts, BaselineReader) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"files":["a"],"version":"1","extra":{"x":1}})", true},
      {R"({"version":"1","files":[]})", true},
      {R"({"version":"1"})", false},
      {R"({"files":[]})", false},
      {R"({"version":1,"files":[]})", false},
      {R"({"version":"1","files":"a"})", false},
      {R"({"version":"1","files":["a",2]})", false},
      {R"({"version":"1","version":"2","files":[]})", false},
      {R"(["version","files"])", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_baseline(text).has_value(), ok) << text;

  BaselineManifest m{"0.2.11", {"a/b", "ü.txt"}};
  auto back = parse_baseline(baseline_text(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, m.version);
  EXPECT_EQ(back->files, m.files);
}

}  // namespace
}  // namespace vt::host
