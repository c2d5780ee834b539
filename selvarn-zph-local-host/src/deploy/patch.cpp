// The runtime patch file the engine reads on top of its profile: the
// workspace pin, the permission presets and the skill folders.
#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "zph_local_host/deploy.hpp"

namespace vt::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPatchFile = "zph-runtime.patch.yml";

constexpr std::string_view kHead =
    "# 由客户端运行时生成（不要手改）—— 工作区 pin + 权限档位 + skill 发现根\n"
    "- id: sandbox-policy\n"
    "  config:\n"
    "    workspaceRoot: '{0}'\n"
    "- id: fs-sandbox\n"
    "  config:\n"
    "    cwd: '{0}'\n"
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
    "        approval: never\n";

constexpr std::string_view kSkillBlock =
    "\n"
    "# ★ Skill 发现根（平台级 + 用户工作区级）—— 见《VT Skill 体系设计 V1》§3\n"
    "#   工作区级 = 用户自己的技能（智能体可在 workspace-write 沙箱内自写）；\n"
    "#   不写这一段 ⇒ 工作区里的 skill 不会被发现（projectRoot 会命中外层 git 仓库根）。\n"
    "- id: skill-filesystem\n"
    "  config:\n"
    "    customSkillDirs:\n";

// Whether a YAML single-quoted scalar carries `s` unchanged: no C0 or C1
// control character (line breaks and tabs included), no U+2028/U+2029
// (line breaks to YAML) and no U+FFFE/U+FFFF (not printable to YAML).
// `s` is valid UTF-8.
bool quotable(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return false;
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return false;
    if (c == 0xef && next(1) == 0xbf && (next(2) == 0xbe || next(2) == 0xbf)) return false;
  }
  return true;
}

// The text between single quotes: each "'" doubled.
std::string quoted_body(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace

Result<fs::path> write_runtime_patch(const fs::path& data_dir, const fs::path& workspace,
                                     const std::vector<fs::path>& skill_dirs) {
  const std::string ws = path_to_slash_string(workspace);
  if (!quotable(ws)) return fail("写运行时 patch 失败: 工作区路径含换行或控制字符");
  std::vector<std::string> entries;
  entries.reserve(skill_dirs.size() + 1);
  for (const auto& dir : skill_dirs) {
    entries.push_back(path_to_slash_string(dir));
    if (!quotable(entries.back())) return fail("写运行时 patch 失败: skill 目录路径含换行或控制字符");
  }
  entries.push_back(ws + "/.zph/skills");

  std::string content = fmt::format(fmt::runtime(kHead), quoted_body(ws));
  content += kSkillBlock;
  for (const auto& e : entries) {
    content += "      - '";
    content += quoted_body(e);
    content += "'\n";
  }

  const fs::path file = data_dir / kPatchFile;
  platform::remove_stale_temporaries(file);
  if (auto written = platform::write_file_atomic(file, content); !written) {
    return fail(fmt::format("写运行时 patch 失败: {}", written.error().text()));
  }
  return file;
}

}  // namespace vt::host
