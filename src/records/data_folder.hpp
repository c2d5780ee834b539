#pragma once
// Where the client keeps its data, as the About view and the diagnostics
// export show it, and the folder a page may ask to open.
//
// Every path is joined, not made canonical, and turned into text with
// invalid UTF-8 as U+FFFD. Nothing here creates a folder.
//
// Thread rules: any thread; the data root and the known folders are read
// afresh on every call.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/json.hpp"

namespace vt::records {

// DataDirInfo: {legacy, legacy_exists, logs, root, runtime, usage,
// workspaces}. legacy is <roaming app data>/veltrano-exec, null when the
// system names no such folder; legacy_exists tells whether it is a folder
// (links followed), false on any failure to look.
json::Json data_dir_info();

// [{bytes, name}] of the logs folder's entries whose extension is exactly
// "log", ascending by name bytes; sizes of the entries themselves (a link's
// own). A folder that cannot be listed gives an empty list.
json::Json log_file_entries(const platform::ConfinedDir& logs);

// The folder `which` names, matched exactly: "logs", "runtime", "usage" or
// "workspaces" under the data root; anything else, or none, the data root.
std::filesystem::path data_folder_for(std::optional<std::string_view> which);

// The vt_data_info reply: data_dir_info with log_files, max_log_mb,
// behavior_switches, version_compat and auto_update.
json::Json data_info_report();

}  // namespace vt::records
