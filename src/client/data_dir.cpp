#include "src/client/data_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"

namespace vt::client {

namespace fs = std::filesystem;

SysResult<DataDir> DataDir::open(const fs::path& root, bool create) {
  const fs::path normal = root.lexically_normal();
  fs::path parent = normal.parent_path();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") {
    // "/", "dir/" or "dir/..": no last name to hold apart from its parent.
    if (create) VT_TRY(platform::create_dirs(normal));
    platform::ConfinedDir dir = VT_TRY(platform::ConfinedDir::open(normal, platform::LinkRule::None));
    return DataDir(std::move(dir), root);
  }
  if (parent.empty()) parent = ".";
  if (create) VT_TRY(platform::create_dirs(parent));
  platform::ConfinedDir above = VT_TRY(platform::ConfinedDir::open(parent, platform::LinkRule::None));
  if (create) {
    if (auto info = above.info(name, false); !info && info.error().err == ENOENT) {
      VT_TRY(above.make_dirs(name, platform::kOwnerOnlyDir));
    }
  }
  platform::ConfinedDir dir = VT_TRY(above.open_dir(name));
  return DataDir(std::move(dir), root);
}

SysResult<DataDir> DataDir::open_current(bool create) { return open(data_root(), create); }

SysResult<platform::ConfinedDir> DataDir::folder(std::string_view rel, bool create) const {
  platform::ConfinedDir at = VT_TRY(root_.open_dir(""));
  while (!rel.empty()) {
    const std::size_t cut = rel.find('/');
    const std::string name(rel.substr(0, cut));
    rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
    if (name.empty()) continue;
    // Made only where nothing stands: a link or a file at the name is
    // refused below, never replaced or followed.
    if (create) {
      if (auto info = at.info(name, false); !info && info.error().err == ENOENT) {
        VT_TRY(at.make_dirs(name, platform::kOwnerOnlyDir));
      }
    }
    auto info = at.info(name, false);
    if (info && info->kind == platform::ItemKind::Link) return std::unexpected(SysError{"open", ELOOP, name});
    at = VT_TRY(at.open_dir(name));
  }
  return at;
}

void remove_stale_temporaries(const platform::ConfinedDir& dir, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUnique = 6;
  std::vector<std::string> stale;
  (void)dir.each_entry([&](std::string_view entry, std::optional<platform::ItemKind>) {
    if (entry.size() == prefix.size() + kUnique + kSuffix.size() && entry.starts_with(prefix) &&
        entry.ends_with(kSuffix)) {
      stale.emplace_back(entry);
    }
    return true;
  });
  for (const std::string& entry : stale) (void)dir.remove_file(entry);  // gone already is as good
}

bool is_data_folder_refusal(const SysError& error) { return error.err == ELOOP || error.err == ENOTDIR; }

std::optional<std::string> refused_data_folder(const fs::path& root, std::string_view rel, const SysError& error) {
  if (!is_data_folder_refusal(error)) return std::nullopt;
  std::string refusal = data_folder_refusal(root, rel, error);
  log::warn(target::lib, "[data] {}", refusal);
  return refusal;
}

std::string data_folder_refusal(const fs::path& root, std::string_view rel, const SysError& error) {
  const fs::path at = rel.empty() ? root : root / fs::path(std::string(rel));
  return fmt::format("数据目录 {} 无法使用（不是文件夹或是链接，已拒绝）：{}", text::path_text(at), error.text());
}

}  // namespace vt::client
