// The runtime patch file: its exact text, paths a YAML reader gives back
// unchanged (quotes doubled), and paths that would change meaning in YAML
// refused before anything is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grant_test_support.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/deploy.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
using vt::test::read_text;
using vt::test::write_text;

const std::string kHead =
    "# 由客户端运行时生成（不要手改）—— 工作区 pin + 权限档位 + skill 发现根\n"
    "- id: sandbox-policy\n"
    "  config:\n"
    "    workspaceRoot: '/home/a/work'\n"
    "- id: fs-sandbox\n"
    "  config:\n"
    "    cwd: '/home/a/work'\n"
    "- id: permission\n"
    "  config:\n"
    "    defaultPreset: workspace-write\n"
    "    presets:\n"
    "      read-only:\n"
    "        sandbox: read-only\n"
    "        approval: ask\n"
    "      workspace-write:\n"
    "        sandbox: workspace-write\n"
    "        approval: ask\n"
    "      danger-full-access:\n"
    "        sandbox: danger-full-access\n"
    "        approval: never\n"
    "\n"
    "# ★ Skill 发现根（平台级 + 用户工作区级）—— 见《VT Skill 体系设计 V1》§3\n"
    "#   工作区级 = 用户自己的技能（智能体可在 workspace-write 沙箱内自写）；\n"
    "#   不写这一段 ⇒ 工作区里的 skill 不会被发现（projectRoot 会命中外层 git 仓库根）。\n"
    "- id: skill-filesystem\n"
    "  config:\n"
    "    customSkillDirs:\n";

// What python3's YAML reader makes of the file: workspaceRoot, cwd and the
// skill folders as JSON, or none when it refuses the file.
std::optional<nlohmann::json> read_back_with_yaml(const fs::path& file) {
  const std::string cmd =
      "python3 -c 'import json, sys, yaml\n"
      "doc = yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))\n"
      "c = {e[\"id\"]: e[\"config\"] for e in doc}\n"
      "print(json.dumps([c[\"sandbox-policy\"][\"workspaceRoot\"], c[\"fs-sandbox\"][\"cwd\"],"
      " c[\"skill-filesystem\"][\"customSkillDirs\"]]))' " +
      file.string() + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  if (::pclose(pipe.release()) != 0) {
    ADD_FAILURE() << "python3 with yaml (python3-yaml, scripts/install-deps) failed: " << out;
    return std::nullopt;
  }
  return nlohmann::json::parse(out);
}

class Patch : public ::testing::Test {
 protected:
  test::TempTree tree_{"vt-patch"};
  fs::path data_{tree_.path()};
  fs::path file_{data_ / "zph-runtime.patch.yml"};
};

TEST_F(Patch, ExactTextAndEntryOrder) {
  auto r = write_runtime_patch(data_, "/home/a/work", {"/opt/sidecar/skills", "/home/a/.zph/skills"});
  ASSERT_EQ(r, file_);
  EXPECT_EQ(read_text(file_), kHead +
                                  "      - '/opt/sidecar/skills'\n"
                                  "      - '/home/a/.zph/skills'\n"
                                  "      - '/home/a/work/.zph/skills'\n");

  // A later start replaces the file whole; the workspace entry always stays.
  ASSERT_EQ(write_runtime_patch(data_, "/home/a/work", {}), file_);
  EXPECT_EQ(read_text(file_), kHead + "      - '/home/a/work/.zph/skills'\n");
}

TEST_F(Patch, PathTextIsTakenAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\a\\work", "C:/Users/a/work"},
      {"/w/", "/w/"},  // a trailing separator stays: "//.zph/skills"
      {"/w/./x/../y", "/w/./x/../y"},
  };
  for (const auto& [ws, text] : cases) {
    SCOPED_TRACE(ws);
    ASSERT_TRUE(write_runtime_patch(data_, ws, {}).has_value());
    const std::string body = read_text(file_);
    EXPECT_NE(body.find("    workspaceRoot: '" + text + "'\n"), std::string::npos);
    EXPECT_NE(body.find("    cwd: '" + text + "'\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("\n      - '" + text + "/.zph/skills'\n"));
  }
}

TEST_F(Patch, QuotesAreDoubledAndReadBackUnchanged) {
  const std::vector<std::string> workspaces = {
      "/home/o'brien/it's", "/a/''/b", "/x/'", "/ lead and trail ", "/#not a comment: x", "/中文/目录", "/a\\b'c",
  };
  for (const auto& ws : workspaces) {
    SCOPED_TRACE(ws);
    const std::string skill = ws + "/sk'ills";
    ASSERT_TRUE(write_runtime_patch(data_, ws, {skill}).has_value());
    auto back = read_back_with_yaml(file_);
    ASSERT_TRUE(back.has_value());
    const std::string text = path_to_slash_string(ws);
    EXPECT_EQ(*back, nlohmann::json::array(
                         {text, text, nlohmann::json::array({path_to_slash_string(skill), text + "/.zph/skills"})}));
  }
  ASSERT_TRUE(write_runtime_patch(data_, "/o'b", {}).has_value());
  EXPECT_NE(read_text(file_).find("    workspaceRoot: '/o''b'\n"), std::string::npos);
}

TEST_F(Patch, ControlCharactersRefuseBeforeWriting) {
  write_text(file_, "from an earlier start");
  const std::string refused[] = {
      "/a\nb",
      "/a\rb",
      "/a\tb",
      std::string("/a\0b", 4),
      "/a\x1b[0m",
      "/a\x7f",
      "/a\xc2\x85next-line",
      "/a\xe2\x80\xa8line-separator",
      "/a\xef\xbf\xbe",
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    auto ws = write_runtime_patch(data_, bad, {});
    ASSERT_FALSE(ws.has_value());
    EXPECT_TRUE(ws.error().starts_with("写运行时 patch 失败: ")) << ws.error();
    auto skill = write_runtime_patch(data_, "/fine", {"/ok", bad});
    ASSERT_FALSE(skill.has_value());
    EXPECT_TRUE(skill.error().starts_with("写运行时 patch 失败: ")) << skill.error();
  }
  EXPECT_EQ(read_text(file_), "from an earlier start");
}

TEST_F(Patch, UnwritableFolderFails) {
  EXPECT_EQ(write_runtime_patch(data_ / "missing", "/w", {}),
            fail("写运行时 patch 失败: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace vt::host
