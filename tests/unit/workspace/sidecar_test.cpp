// Finding the sidecar folder and the exec data folder.
#include "src/workspace/sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/client/vt_log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;

class SidecarProbe : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(home_.path()); }

  // A complete sidecar at `dir`, optionally missing one of its two files.
  void make(const fs::path& dir, bool python = true, bool launcher = true) {
    fs::create_directories(dir / "python" / "bin");
    if (python) test::write_text(dir / "python" / "bin" / "python3", "");
    if (launcher) test::write_text(dir / "launch_exec_host.py", "");
  }

  test::TempHome home_;
  test::ScopedEnv dev_{kDevSourceDirVar, std::nullopt};
  fs::path root_;
};

TEST_F(SidecarProbe, CandidatesAreTriedInOrderAndOnlyCompleteOnesQualify) {
  const fs::path base = root_ / "app";
  make(base / "sidecar");
  make(base / "resources" / "sidecar");
  EXPECT_EQ(probe_sidecar_dir(base)->dir, base / "resources" / "sidecar");

  fs::remove(base / "resources" / "sidecar" / "launch_exec_host.py");
  EXPECT_EQ(probe_sidecar_dir(base)->dir, base / "sidecar");

  fs::remove(base / "sidecar" / "python" / "bin" / "python3");
  fs::create_directory(base / "sidecar" / "python" / "bin" / "python3");  // a folder of that name
  EXPECT_FALSE(probe_sidecar_dir(base));
  make(base);  // the base itself
  EXPECT_EQ(probe_sidecar_dir(base)->dir, base);

  // A link to the runtime counts; nothing at all gives none.
  const fs::path linked = root_ / "linked";
  make(linked, false, true);
  fs::create_symlink(base / "python" / "bin" / "python3", linked / "python" / "bin" / "python3");
  EXPECT_EQ(probe_sidecar_dir(linked)->dir, linked);
  EXPECT_FALSE(probe_sidecar_dir(root_ / "nothing"));
  EXPECT_FALSE(probe_sidecar_dir(std::nullopt));
}

TEST_F(SidecarProbe, TheLayoutFillsEveryPathEvenWithoutANodeFolder) {
  make(root_ / "s");
  auto p = probe_sidecar_dir(root_ / "s");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->python_exe, root_ / "s" / "python" / "bin" / "python3");
  EXPECT_EQ(p->launcher_script, root_ / "s" / "launch_exec_host.py");
  EXPECT_EQ(p->node_exe, root_ / "s" / "node" / "bin" / "node");
  EXPECT_EQ(p->rpa_script(), root_ / "s" / "rpa" / "rpa_client.mjs");
  EXPECT_FALSE(fs::exists(p->node_exe));
}

TEST_F(SidecarProbe, TheDevelopmentSourceFolderIsTheLastCandidate) {
  make(root_ / "src" / "resources" / "sidecar");
  test::ScopedEnv dev(kDevSourceDirVar, (root_ / "src").string());
  EXPECT_EQ(probe_sidecar_dir(root_ / "empty")->dir, root_ / "src" / "resources" / "sidecar");
  EXPECT_EQ(probe_sidecar_dir(std::nullopt)->dir, root_ / "src" / "resources" / "sidecar");
}

TEST_F(SidecarProbe, SetupSettlesTheCellOnceAndSaysWhatItFound) {
  test::LogCapture::get().clear();
  SidecarCell missing;
  EXPECT_FALSE(init_sidecar_paths(root_ / "a\\b", missing));
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Warn,
      "[runtime] 未找到 sidecar（将回退系统运行时）。resource_dir=Some(\"" + root_.string() + "/a\\\\b\")"));
  SidecarCell none;
  (void)init_sidecar_paths(std::nullopt, none);
  EXPECT_TRUE(test::LogCapture::get().contains("resource_dir=None"));

  make(root_ / "r" / "sidecar");
  SidecarCell found;
  ASSERT_TRUE(init_sidecar_paths(root_ / "r", found));
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Info,
                                               "[runtime] 已定位 sidecar: " + (root_ / "r" / "sidecar").string()));
  EXPECT_EQ(sidecar_paths(found)->dir, root_ / "r" / "sidecar");
  // The absent value stays absent for the run, even once a sidecar appears.
  make(root_ / "later" / "sidecar");
  EXPECT_FALSE(init_sidecar_paths(root_ / "later", missing));
  EXPECT_FALSE(sidecar_paths(missing));
}

TEST(SidecarExecData, TheVariableWinsUnlessBlankAndNothingIsCreated) {
  test::TempHome home;
  test::ScopedEnv data("VT_DATA_ROOT", (home.path() / "data").string());
  {
    test::ScopedEnv unset("VT_EXEC_DATA_DIR", std::nullopt);
    EXPECT_EQ(exec_data_dir(), home.path() / "data" / "runtime");
    EXPECT_EQ(updates_dir(), home.path() / "data" / "runtime" / "updates");
  }
  {
    test::ScopedEnv blank("VT_EXEC_DATA_DIR", "  \t");
    EXPECT_EQ(exec_data_dir(), home.path() / "data" / "runtime");
  }
  test::ScopedEnv trailing("VT_EXEC_DATA_DIR", (home.path() / "x ").string());
  EXPECT_EQ(exec_data_dir(), home.path() / "x ");
  EXPECT_EQ(updates_dir(), home.path() / "x " / "updates");
  EXPECT_FALSE(fs::exists(home.path() / "x "));
  EXPECT_FALSE(fs::exists(home.path() / "data" / "runtime"));
}

}  // namespace
}  // namespace vt::workspace
