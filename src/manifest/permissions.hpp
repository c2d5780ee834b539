#pragma once
// The application's own permission manifest: "allow-{command}" and
// "deny-{command}" (every "_" written "-") for each of the 36 page
// commands; no default set, no permission sets.
#include <array>
#include <string>
#include <string_view>

#include "shell/core/acl.hpp"

namespace vt::manifest {

// The page commands of the client, in byte order.
inline constexpr std::array<std::string_view, 36> kOwnCommands = {
    "check_update",       "choose_folder",       "collect_diagnostics",   "diagnose",
    "download_update",    "get_status",          "local_grant_answer",    "local_grant_pending",
    "local_grant_ui_ready", "login",             "logout",                "open_diagnostics_dir",
    "open_file",          "repair",              "save_config",           "save_workspace_path",
    "skills_sync",        "start_pairing",       "vt_audit_append",       "vt_audit_tail",
    "vt_audit_verify",    "vt_data_info",        "vt_download_file",      "vt_export_diagnostics",
    "vt_history_backup",  "vt_history_list",     "vt_history_restore",    "vt_history_stats",
    "vt_open_data_dir",   "vt_usage_record",     "vt_usage_report",       "vt_workspace_scheme_base",
    "zph_local_send",     "zph_local_start",     "zph_local_status",      "zph_local_stop",
};

// "allow-get-status" for "get_status".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

shell::PermissionManifest app_manifest();

// The application's manifest under shell::kAppManifestKey, then the shell's.
shell::Manifests all_manifests();

}  // namespace vt::manifest
