// Which folders may be offered as grant roots: each refusal with its own
// reason, accepted folders in canonical form and once only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "runtime/text.hpp"
#include "src/workspace/sandbox.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;

class SandboxRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(home_.path());
    for (const char* d : {"sys/lib", "users/me/proj", "users/other", "elsewhere/work"})
      fs::create_directories(root_ / d);
    fs::create_directory_symlink(root_ / "users/me/proj", root_ / "elsewhere/to-proj");
    refs_.system = {(root_ / "sys").string()};
    refs_.profile = (root_ / "users/me").string();
    refs_.users = (root_ / "users").string();
  }

  std::string at(const char* rel) const { return (root_ / rel).string(); }

  test::TempHome home_;
  fs::path root_;
  RootReferences refs_;
};

TEST_F(SandboxRoots, EachRefusalCarriesItsReasonAndAcceptedFoldersAreCanonical) {
  const std::string users_reason = "（不允许整个用户目录，可指定其下的具体子目录）";
  struct Case {
    std::string entry;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"users/me/proj", "users/me/proj（必须是绝对路径）"},
      {at("missing"), at("missing") + "（不存在或不可访问）"},
      {"/", "/（不允许盘根）"},
      {at("sys/lib"), at("sys/lib") + "（属系统目录范围）"},
      {at("sys"), at("sys") + "（属系统目录范围）"},
      {root_.string(), root_.string() + "（属系统目录范围）"},  // holds a system folder
      {at("users"), at("users") + users_reason},
      {at("users/other"), at("users/other") + users_reason},
      {at("users/me"), at("users/me") + users_reason},  // the profile sits in the users folder
      {"  " + at("users/me/proj") + " ", ""},
      {at("elsewhere/work"), ""},
  };
  for (const auto& c : cases) {
    auto got = validate_sandbox_paths({c.entry}, refs_);
    if (c.refused.empty()) {
      ASSERT_EQ(got.accepted.size(), 1u) << c.entry;
      EXPECT_EQ(got.accepted[0], fs::canonical(std::string(text::trim_unicode(c.entry))).string()) << c.entry;
      EXPECT_TRUE(got.rejected.empty()) << c.entry;
    } else {
      EXPECT_TRUE(got.accepted.empty()) << c.entry;
      EXPECT_EQ(got.rejected, std::vector<std::string>{c.refused}) << c.entry;
    }
  }
}

TEST_F(SandboxRoots, TheProfileFolderItselfHasItsOwnTextWhereNoUsersFolderIsKnown) {
  refs_.users.reset();
  auto got = validate_sandbox_paths({at("users/me")}, refs_);
  EXPECT_EQ(got.rejected, std::vector<std::string>{at("users/me") + "（不允许用户主目录本身，可指定其子目录）"});
}

TEST_F(SandboxRoots, BlanksAreSkippedAndOneFolderIsKeptOnceInInputOrder) {
  auto got = validate_sandbox_paths(
      {at("elsewhere/work"), "   ", at("users/me/proj/"), at("elsewhere/to-proj"), at("missing"), at("elsewhere/work")},
      refs_);
  EXPECT_EQ(got.accepted, (std::vector<std::string>{at("elsewhere/work"), at("users/me/proj")}));
  EXPECT_EQ(got.rejected, std::vector<std::string>{at("missing") + "（不存在或不可访问）"});
}

TEST(SandboxRootsHere, SystemFoldersAndTheProfileComeFromThisMachine) {
  test::TempHome home;
  auto refs = current_root_references();
  const std::string usr = fs::canonical("/usr").string();
  EXPECT_NE(std::find(refs.system.begin(), refs.system.end(), usr), refs.system.end());
  EXPECT_EQ(refs.profile, fs::canonical(home.path()).string());
  EXPECT_EQ(refs.users, fs::canonical(home.path()).parent_path().string());
  // /usr/bin is refused wherever /bin leads on this system.
  auto got = validate_sandbox_paths({"/usr/bin", "/etc"});
  EXPECT_TRUE(got.accepted.empty());
  EXPECT_EQ(got.rejected, (std::vector<std::string>{"/usr/bin（属系统目录范围）", "/etc（属系统目录范围）"}));
}

}  // namespace
}  // namespace vt::workspace
