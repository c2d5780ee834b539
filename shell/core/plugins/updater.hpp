#pragma once
// The updater plugin. Its commands (keys "updater.check", "updater.download",
// "updater.install", "updater.download_and_install") have no bodies yet: a
// granted call is answered "Command {} not found" until the update service
// lands.
//
// Permissions of the manifest "updater": allow-/deny- check, download,
// install, download-and-install; default = the four allow permissions.
#include <string_view>

#include "shell/core/app.hpp"

namespace vt::shell::plugins::updater {

inline constexpr std::string_view kName = "updater";

Plugin plugin();
PermissionManifest manifest();

}  // namespace vt::shell::plugins::updater
