#include "src/records/data_folder.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "platform/known_folders.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/env_policy.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/status_holders.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

// What the snapshot reports for a switch that is not set; also the value
// when the snapshot somehow lacks the cap's switch.
constexpr std::string_view kUnsetSwitch = "(内置默认)";
constexpr std::string_view kLogCapSwitch = "VT_LOG_MAX_MB";

using text::path_text;

}  // namespace

Json data_dir_info() {
  Json legacy = nullptr;
  bool legacy_exists = false;
  if (auto roaming = platform::roaming_app_data_dir()) {
    fs::path dir = *roaming / "veltrano-exec";
    std::error_code ec;
    legacy_exists = fs::is_directory(dir, ec) && !ec;
    legacy = path_text(dir);
  }
  return Json{{"legacy", std::move(legacy)},
              {"legacy_exists", legacy_exists},
              {"logs", path_text(client::data_root() / "logs")},
              {"root", path_text(client::data_root())},
              {"runtime", path_text(client::data_root() / "runtime")},
              {"usage", path_text(client::data_root() / "usage")},
              {"workspaces", path_text(client::data_root() / "workspaces")}};
}

Json log_file_entries(const platform::ConfinedDir& logs) {
  auto files = client::list_log_files(logs);
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [name, bytes] : files) out.push_back(Json{{"bytes", bytes}, {"name", text::to_valid_utf8(name)}});
  return out;
}

fs::path data_folder_for(std::optional<std::string_view> which) {
  fs::path root = client::data_root();
  if (!which) return root;
  for (std::string_view sub : {"logs", "runtime", "usage", "workspaces"}) {
    if (*which == sub) return root / sub;
  }
  return root;
}

Json data_info_report() {
  Json info = data_dir_info();
  // The logs folder as the data folder holds it: a link there lists nothing.
  auto data = client::DataDir::open_current(false);
  auto logs = data ? data->folder(client::kLogsFolder, false) : std::unexpected(data.error());
  info["log_files"] = logs ? log_file_entries(*logs) : Json::array();
  Json switches = Json::array();
  std::string max_log_mb(kUnsetSwitch);
  for (auto& [name, value] : client::snapshot_behavior_switches()) {
    if (name == kLogCapSwitch) max_log_mb = value;
    switches.push_back(Json{{"name", std::move(name)}, {"value", std::move(value)}});
  }
  info["max_log_mb"] = std::move(max_log_mb);
  info["behavior_switches"] = std::move(switches);
  info["version_compat"] = compat_status();
  info["auto_update"] = update_check_status();
  return info;
}

}  // namespace vt::records
