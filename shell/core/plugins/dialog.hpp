#pragma once
// The dialog plugin: native message boxes and file pickers through
// DesktopServices. Answers arrive on whatever thread the dialog ends on.
//
// Commands (keys "dialog.<command>"):
//   message {message, title?, kind? ("info"|"warning"|"error"), buttons? [text]}
//           -> index of the pressed button, null when dismissed
//   open    {title?, defaultPath?, directory?, filters? [{name, extensions}]}
//           -> the chosen path, null when cancelled
//   save    {title?, defaultPath?, filters?} -> the chosen path or null
//
// Permissions of the manifest "dialog": allow-/deny- message, open, save,
// and ask and confirm, which allow or deny the message command (the page
// API builds both from a message box).
//   default = allow-message, allow-save, allow-open
#include <string_view>

#include "shell/core/app.hpp"

namespace vt::shell::plugins::dialog {

inline constexpr std::string_view kName = "dialog";

Plugin plugin();
PermissionManifest manifest();

}  // namespace vt::shell::plugins::dialog
