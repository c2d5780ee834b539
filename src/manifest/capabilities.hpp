#pragma once
// The two capabilities of the main window.
//   main-local:  the local origin; the commands of kLocalOnlyCommands.
//   main-remote: the local origin, the control plane (https on the
//                production host) and http on 127.0.0.1 and localhost, any
//                port; the commands of kRemoteCommands and the shell's.
// Each page command is in exactly one of the two lists.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/acl.hpp"

namespace vt::manifest {

inline constexpr std::string_view kMainWindow = "main";

inline constexpr auto kLocalOnlyCommands = std::to_array<std::string_view>({
    "check_update",
    "choose_folder",
    "collect_diagnostics",
    "diagnose",
    "download_update",
    "get_status",
    "open_diagnostics_dir",
    "repair",
    "save_workspace_path",
    "start_pairing",
});

inline constexpr auto kRemoteCommands = std::to_array<std::string_view>({
    "local_grant_answer",
    "local_grant_pending",
    "local_grant_ui_ready",
    "login",
    "logout",
    "open_file",
    "save_config",
    "skills_sync",
    "vt_audit_append",
    "vt_audit_tail",
    "vt_audit_verify",
    "vt_data_info",
    "vt_download_file",
    "vt_export_diagnostics",
    "vt_history_backup",
    "vt_history_list",
    "vt_history_restore",
    "vt_history_stats",
    "vt_open_data_dir",
    "vt_usage_record",
    "vt_usage_report",
    "vt_workspace_scheme_base",
    "zph_local_send",
    "zph_local_start",
    "zph_local_status",
    "zph_local_stop",
});

// "https://" + the production host + "/*".
std::string control_plane_pattern();

// main-local, then main-remote.
std::vector<shell::Capability> capabilities();

}  // namespace vt::manifest
