#pragma once
// The app plugin: what the page may read about the application.
//
// Commands (keys "app.<command>"), each without arguments:
//   name, version, identifier  -> the package's own
//   shell_version              -> the shell's version
//
// Permissions of the manifest "core:app": allow-/deny- name, version,
// identifier, shell-version; default = the four allows.
#include <string_view>

#include "shell/core/app.hpp"

namespace vt::shell::plugins::app_info {

inline constexpr std::string_view kName = "app";
inline constexpr std::string_view kManifest = "core:app";
inline constexpr std::string_view kShellVersion = "1.0.0";

Plugin plugin();
PermissionManifest manifest();

}  // namespace vt::shell::plugins::app_info
