// The path model: text rules, containment by whole names, and canonical
// forms that follow links (dangling ones included) to where they lead.
#include "platform/path_model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathModelText, AbsoluteTestTrimsAndTurnsBackslashes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/x", "/x"},
      {"  /x/y \t", "/x/y"},
      {"\\x\\y", "/x/y"},
      {"\xe3\x80\x80/x\xc2\xa0", "/x"},  // U+3000 and U+00A0 around it
      {"/", "/"},
      {"C:\\x", std::nullopt},  // a relative name on this system
      {"C:/x", std::nullopt},
      {"x/y", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(absolute_path_text(text), want);
  }
  // Only incoming texts are rewritten; lexical forms keep "\" in a name.
  EXPECT_EQ(lexical_normalize("/a\\b/c"), "/a\\b/c");
}

TEST(PathModelText, LexicalNormalizeAndJoin) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../../b", "b"},
      {"a/..", ""},
      {"//a//b/", "/a/b"},
      {"/", "/"},
      {"", ""},
      {"../../../x", "x"},
      {"/a/b/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lexical_normalize(text), want);
  }
  EXPECT_EQ(join_lexical("/ws", "../../../x"), "/x");
  EXPECT_EQ(join_lexical("/ws", "sub/./new/../f.txt"), "/ws/sub/f.txt");
}

TEST(PathModelText, ContainmentAndEqualityByWholeNames) {
  struct Case {
    std::string path, base;
    bool inside, equal;
  };
  const Case cases[] = {
      {"/ws", "/ws", true, true},     {"/ws/", "/ws", true, true},     {"/ws/a/b", "/ws", true, false},
      {"/ws2", "/ws", false, false},  {"/ws2/a", "/ws", false, false}, {"/w", "/ws", false, false},
      {"/WS/a", "/ws", false, false}, {"/ws", "/ws/a", false, false},  {"/anything", "/", true, false},
      {"ws/a", "/ws", false, false},  {"/ws/a", "ws", false, false},   {"/ws//a", "/ws/a", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.base);
    EXPECT_EQ(path_inside(c.path, c.base), c.inside);
    EXPECT_EQ(path_equals(c.path, c.base), c.equal);
  }
}

TEST(PathModelText, ParentAndGrantRootNeverTheRoot) {
  const std::pair<std::string, std::string> parents[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"},        {"/a", ""}, {"/a/", ""}, {"/", ""}, {"//x", ""}, {"abc", ""},
      {"", ""},       {"/a/b/c.txt", "/a/b"},
  };
  for (const auto& [text, want] : parents) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parent_dir_of(text), want);
  }
  const std::pair<std::string, std::string> roots[] = {
      {"/work/report.docx", "/work"},
      {"/work/data", "/work/data"},
      {"/work/.ssh", "/work/.ssh"},
      {"/work/a.tar.gz/", "/work"},
      {"/notes.txt", "/notes.txt"},
      {"/work/..", "/work/.."},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [text, want] : roots) {
    SCOPED_TRACE(text);
    EXPECT_EQ(grant_root_of(text), want);
  }
}

class PathModelCanonical : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-path-model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = fs::canonical(tmpl);
    ws_ = top_ / "ws";
    out_ = top_ / "outside";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(out_);
    std::ofstream(ws_ / "file.txt") << "x";
    std::ofstream(out_ / "real.txt") << "x";
    fs::create_directory_symlink(out_, ws_ / "to_out");
    fs::create_symlink(out_ / "missing.txt", ws_ / "dangling");
    fs::create_symlink("../outside/new-dir", ws_ / "dangling_rel");
    fs::create_symlink(ws_ / "loop", ws_ / "loop");
    fs::create_symlink(ws_ / "loop_b", ws_ / "loop_a");
    fs::create_symlink(ws_ / "loop_a", ws_ / "loop_b");
  }
  void TearDown() override { fs::remove_all(top_); }

  // A chain of `n` links, each to the next, the last to a missing name.
  std::string chain(int n) {
    fs::path dir = top_ / ("chain" + std::to_string(n));
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      fs::path next = i + 1 < n ? dir / ("l" + std::to_string(i + 1)) : out_ / "chain-end";
      fs::create_symlink(next, dir / ("l" + std::to_string(i)));
    }
    return (dir / "l0").string();
  }

  fs::path top_, ws_, out_;
};

TEST_F(PathModelCanonical, FollowsLinksAndAppendsMissingNames) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
    bool existed;
    int err;
  };
  const std::string ws = ws_.string();
  const std::string out = out_.string();
  const Case cases[] = {
      {ws + "/file.txt", ws + "/file.txt", true, 0},
      {ws + "/sub/new/file.txt", ws + "/sub/new/file.txt", false, 0},
      {ws + "/to_out/real.txt", out + "/real.txt", true, 0},
      {ws + "/to_out/new.txt", out + "/new.txt", false, 0},
      // ".." is resolved on the text before any link is followed.
      {ws + "/to_out/../file.txt", ws + "/file.txt", true, 0},
      // A dangling link is judged on where it points, never as a missing name.
      {ws + "/dangling", out + "/missing.txt", false, 0},
      {ws + "/dangling_rel/x.txt", out + "/new-dir/x.txt", false, 0},
      {ws + "/loop", "", false, ELOOP},
      {ws + "/loop_a", "", false, ELOOP},
      {ws + "/loop/x", "", false, ELOOP},
      {ws + "/file.txt/x", ws + "/file.txt/x", false, 0},
      {ws + "/a\nb", "", false, EINVAL},
      {std::string("/tmp/a\0b", 8), "", false, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = canonicalize_path(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << got->path;
      EXPECT_EQ(got.error().err, c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_EQ(got->path, c.want);
    EXPECT_EQ(got->existed, c.existed);
  }
}

TEST_F(PathModelCanonical, LinkHopsStopAtTheLimit) {
  auto at_limit = canonicalize_path(chain(static_cast<int>(kMaxLinkHops)));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().describe();
  EXPECT_EQ(at_limit->path, (out_ / "chain-end").string());
  auto past = canonicalize_path(chain(static_cast<int>(kMaxLinkHops) + 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().err, ELOOP);
}

TEST_F(PathModelCanonical, ExistingOnlyRefusesMissingAndDangling) {
  EXPECT_EQ(canonical_existing((ws_ / "to_out").string()).value_or(""), out_.string());
  EXPECT_FALSE(canonical_existing((ws_ / "dangling").string()).has_value());
  EXPECT_FALSE(canonical_existing((ws_ / "nope").string()).has_value());
}

}  // namespace
}  // namespace vt::platform
