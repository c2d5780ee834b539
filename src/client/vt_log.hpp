#pragma once
// The data root and the client log.
//
// `log_append` is the one writer of the daily log file; it may be called
// from any thread, takes no lock (one O_APPEND write per line) and never
// fails its caller. The logs folder is the data folder's (data_dir.hpp):
// where it is refused (a link planted at its name), the refusal and the
// line go to standard error and nothing is written or deleted. `client_log_sink` turns facade records into lines.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace vt::client {

// Log targets of the application package.
namespace target {
inline constexpr std::string_view lib = "quillon_client_lib";
inline constexpr std::string_view config = "quillon_client_lib::config";
inline constexpr std::string_view proc_job = "quillon_client_lib::proc_job";
inline constexpr std::string_view sandbox = "quillon_client_lib::sandbox";
inline constexpr std::string_view product = "quillon_client_lib::product";
inline constexpr std::string_view ipc_bridge = "quillon_client_lib::ipc_bridge";
inline constexpr std::string_view ws_client = "quillon_client_lib::ws_client";
inline constexpr std::string_view pair = "quillon_client_lib::pair";
inline constexpr std::string_view grants = "quillon_client_lib::grants";
inline constexpr std::string_view compat = "quillon_client_lib::compat";
inline constexpr std::string_view updater = "quillon_client_lib::updater";
inline constexpr std::string_view update = "quillon_client_lib::update";
inline constexpr std::string_view skill_sync = "quillon_client_lib::skill_sync";
}  // namespace target

// VT_DATA_ROOT (trimmed, when not blank), else ".vt-data" in the profile
// folder (roaming app data, then "." as fallbacks), carrying a legacy
// ".veltrano" folder over once (copy_tree, neither name followed). Never
// fails; creates nothing else.
std::filesystem::path data_root();

void log_append(std::string_view tag, std::string_view message);

// The body written for message `m` (elision, truncation, CR/LF escaped).
std::string log_body(std::string_view m);

// Names of the folder's entries with the extension "log" and their sizes,
// a link's own size for a link (never followed).
std::vector<std::pair<std::string, std::uint64_t>> list_log_files(const platform::ConfinedDir& logs);

// The log folder's size cap in bytes (VT_LOG_MAX_MB, else 200 MiB).
std::uint64_t log_cap_bytes();

// Deletes the oldest "log" entries of the folder until it is within `cap`;
// a link is removed itself, never what it leads to, and no folder goes.
void enforce_log_cap(const platform::ConfinedDir& logs, std::uint64_t cap);

std::unique_ptr<log::Sink> client_log_sink();

}  // namespace vt::client
