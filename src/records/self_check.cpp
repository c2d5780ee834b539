#include "src/records/self_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"
#include "platform/small_file.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/config.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/format_size.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Levels below the downloads folder that are still measured.
constexpr std::uint32_t kSizeDepth = 7;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using text::path_text;

// The folder `rel` of the exec data folder, reached without following a
// link at any name, the exec data folder's own included.
SysResult<platform::ConfinedDir> exec_data_folder(const fs::path& exec_data, std::string_view rel) {
  client::DataDir base = VT_TRY(client::DataDir::open(exec_data, false));
  return base.folder(rel, false);
}

constexpr std::string_view kDownloadsFolder = "updates/downloads";

constexpr std::string_view kDownloadsNotAFolder = "未清理：更新下载目录不是普通目录（{}）";

fs::path downloads_dir(const fs::path& exec_data) { return exec_data / "updates" / "downloads"; }

Json item(std::string id, std::string severity, std::string title, std::string detail, bool fixable, std::string action,
          std::string manual) {
  return Json{{"id", std::move(id)},        {"severity", std::move(severity)},
              {"title", std::move(title)},  {"detail", std::move(detail)},
              {"fixable", fixable},         {"action", std::move(action)},
              {"manual", std::move(manual)}};
}

// The reason a present configuration file is unusable, or none.
std::optional<std::string> config_problem(const fs::path& config) {
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) return std::nullopt;
  auto text = platform::read_small_file(config.string(), client::kMaxConfigFileBytes);
  if (!text) return "读取失败：" + text.error().text();
  if (!text::valid_utf8(*text)) return std::string("读取失败：stream did not contain valid UTF-8");
  // As the client reads it at start: what that refuses is no usable file.
  auto doc = json::parse_strict(*text);
  if (!doc) return "解析失败：" + doc.error();
  return std::nullopt;
}

Json repair_actions() {
  return Json::array({Json{{"id", "restart_exec_host"}, {"desc", "重启本地执行宿主（RPA/文件读写不可用时）"}},
                      Json{{"id", "clean_downloads"}, {"desc", "清理未完成/损坏的更新包"}},
                      Json{{"id", "clean_caches"}, {"desc", "清理运行缓存（__pycache__ 等）"}},
                      Json{{"id", "reset_config"}, {"desc", "重置本地配置（会退出登录；原配置已备份）"}}});
}

struct Outcome {
  bool ok = true;
  bool needs_restart = false;
  std::string message;
};

Outcome restart_exec_host(const RepairDeps& d) {
  if (d.stop_exec_host() != 0) d.pause(kExecHostRestartPause);
  auto started = d.start_exec_host();
  if (!started) return Outcome{false, false, "重启失败：" + started.error()};
  return Outcome{true, false, fmt::format("已重启本地执行宿主（pid={}）", *started)};
}

// Cleaned beneath the folder's own descriptor, reached from the exec data
// folder without following a link: a link planted at `updates` or
// `downloads` leads nowhere, so nothing outside is ever deleted.
Outcome clean_downloads(const RepairDeps& d) {
  auto folder = exec_data_folder(d.exec_data_dir, kDownloadsFolder);
  if (!folder && folder.error().err == ENOENT) return Outcome{true, false, "无需清理（目录不存在）"};
  if (!folder) return Outcome{false, false, fmt::format(kDownloadsNotAFolder, folder.error().text())};
  std::vector<std::string> files_seen;
  (void)folder->each_entry([&](std::string_view name, std::optional<platform::ItemKind> type) {
    if (!type || *type == platform::ItemKind::File) files_seen.emplace_back(name);
    return true;
  });
  std::uint64_t files = 0, freed = 0;
  for (const std::string& name : files_seen) {
    // The entry itself, never what a link at it names.
    auto info = folder->describe_entry_itself(name);
    if (!info || info->kind != platform::ItemKind::File) continue;
    if (folder->remove_file(name)) {
      ++files;
      freed = saturating_add(freed, info->size);
    }
  }
  return Outcome{true, false, fmt::format("已清理 {} 个文件（释放 {}）", files, format_size(freed))};
}

// Walked beneath the runtime folder's own descriptor, each folder entered
// by its handle: a link at the runtime folder's name, or anywhere below,
// is never entered, so no cache outside is deleted.
Outcome clean_caches(const RepairDeps& d) {
  std::uint64_t removed = 0;
  auto base = client::DataDir::open(d.exec_data_dir, false);
  if (base) {
    std::vector<platform::ConfinedDir> stack;
    if (auto top = base->root().open_dir("")) stack.push_back(std::move(*top));
    std::size_t listed = 0;
    while (!stack.empty()) {
      platform::ConfinedDir folder = std::move(stack.back());
      stack.pop_back();
      if (++listed > kCacheWalkLimit) break;
      std::vector<std::string> folders;
      (void)folder.each_entry([&](std::string_view name, std::optional<platform::ItemKind> type) {
        if (!type || *type == platform::ItemKind::Folder) folders.emplace_back(name);
        return true;
      });
      for (const std::string& name : folders) {
        // The entry itself: a link is never a folder here.
        auto info = folder.describe_entry_itself(name);
        if (!info || info->kind != platform::ItemKind::Folder) continue;
        if (name == "__pycache__") {
          if (folder.remove_tree(name)) ++removed;
          continue;
        }
        if (auto inner = folder.open_dir(name)) stack.push_back(std::move(*inner));
      }
    }
  }
  return Outcome{true, false, fmt::format("已清理 {} 个缓存目录", removed)};
}

Outcome reset_config(const RepairDeps& d) {
  const fs::path config = d.config_path;
  std::error_code ec;
  if (!fs::is_regular_file(config, ec)) {
    return Outcome{true, true, "无需重置（配置文件不存在，下次启动会用默认值）"};
  }
  std::string name = config.has_filename() ? text::to_valid_utf8(config.filename().string()) : "config.json";
  const fs::path backup = config.parent_path() / fmt::format("{}.bak.{}", name, d.now_unix());
  // The backup holds the stored tokens: it is the owner's alone from the start.
  auto bytes = platform::read_small_file(config.string(), client::kMaxConfigFileBytes);
  if (!bytes) return Outcome{false, false, "备份失败（未改动配置）：" + bytes.error().text()};
  if (auto written = platform::write_file_atomic(backup, *bytes, platform::kOwnerOnlyFile); !written) {
    return Outcome{false, false, "备份失败（未改动配置）：" + written.error().text()};
  }
  if (!fs::remove(config, ec) || ec) {
    return Outcome{
        false, false,
        fmt::format("删除失败（备份在 {}）：{}", path_text(backup), os_error_text(ec ? ec.value() : ENOENT))};
  }
  return Outcome{true, true, fmt::format("配置已重置（备份：{}）。请重新登录。", path_text(backup))};
}

}  // namespace

void dir_size_bytes(const platform::ConfinedDir& folder, std::uint64_t& total, std::uint32_t depth) {
  if (depth == kSizeDepth) return;
  (void)folder.each_entry([&](std::string_view entry, std::optional<platform::ItemKind>) {
    // The entry itself: a link adds its own size and is never entered.
    const std::string name(entry);
    auto info = folder.describe_entry_itself(name);
    if (!info) return true;
    if (info->kind == platform::ItemKind::Folder) {
      if (auto sub = folder.open_dir(name)) dir_size_bytes(*sub, total, depth + 1);
    } else {
      total = saturating_add(total, info->size);
    }
    return true;
  });
}

Json diagnose(const SelfCheckFacts& f) {
  Json items = Json::array();
  if (f.sidecar_dir) {
    items.push_back(item("sidecar", "ok", "本地运行组件已就位", path_text(*f.sidecar_dir), false, "", ""));
  } else {
    items.push_back(item("sidecar", "error", "本地运行组件缺失", "未找到 sidecar：", false, "",
                         "请从安装包**重新安装**（安装程序会恢复运行时组件），或联系支持。"));
  }
  if (f.exec_host_pid != 0) {
    items.push_back(item("exec_host", "ok", "本地执行宿主在运行", fmt::format("pid={}", f.exec_host_pid), true,
                         "restart_exec_host", ""));
  } else {
    items.push_back(
        item("exec_host", "warn", "本地执行宿主未在运行", "RPA 与本地文件读写将不可用", true, "restart_exec_host", ""));
  }
  if (auto problem = config_problem(f.config_path)) {
    items.push_back(item("config", "error", "本地配置无法读取", *problem, true, "reset_config",
                         "重置后需要**重新登录**；原配置会自动备份。"));
  }
  // Listed and measured beneath the folder as the clean reaches it: a link
  // at runtime/, updates or downloads is refused with the warning, and
  // nothing it leads to is listed.
  const fs::path downloads = downloads_dir(f.exec_data_dir);
  auto base = client::DataDir::open(f.exec_data_dir, false);
  auto held = base ? base->folder(kDownloadsFolder, false) : std::unexpected(base.error());
  if (!held) (void)client::refused_data_folder(f.exec_data_dir, base ? kDownloadsFolder : "", held.error());
  if (held) {
    std::uint64_t entries = 0;
    (void)held->each_entry([&](std::string_view, std::optional<platform::ItemKind>) {
      ++entries;
      return true;
    });
    if (entries > 0) {
      std::uint64_t total = 0;
      dir_size_bytes(*held, total);
      items.push_back(item("downloads", "warn", fmt::format("更新下载目录有 {} 个残留文件", entries),
                           fmt::format("{}（{}）", path_text(downloads), format_size(total)), true, "clean_downloads",
                           ""));
    }
  }
  std::uint64_t issues = 0;
  bool ok = true;
  for (const Json& i : items) {
    if (i["severity"] != "ok") ++issues;
    if (i["severity"] == "error") ok = false;
  }
  return Json{{"actions", repair_actions()},
              {"report", Json{{"checked_at", f.now_unix}, {"issues", issues}, {"items", std::move(items)}, {"ok", ok}}},
              {"success", true}};
}

Json repair(const std::vector<std::string>& actions, const RepairDeps& deps) {
  Json results = Json::array();
  for (const std::string& id : actions) {
    Outcome o;
    if (id == "restart_exec_host") {
      o = restart_exec_host(deps);
    } else if (id == "clean_downloads") {
      o = clean_downloads(deps);
    } else if (id == "clean_caches") {
      o = clean_caches(deps);
    } else if (id == "reset_config") {
      o = reset_config(deps);
    } else {
      o = Outcome{false, false, "未知动作（已拒绝执行）"};
    }
    log::info(client::target::lib, "[repair] {} → ok={} {}", id, o.ok, o.message);
    results.push_back(Json{{"action", id}, {"message", o.message}, {"needs_restart", o.needs_restart}, {"ok", o.ok}});
  }
  return Json{{"results", std::move(results)}, {"success", true}};
}

}  // namespace vt::records
