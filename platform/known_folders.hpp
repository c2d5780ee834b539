#pragma once
// Known per-user folders, in their Linux form:
//   profile            $HOME
//   roaming app data   $XDG_CONFIG_HOME, else ~/.config
//   local app data     $XDG_DATA_HOME, else ~/.local/share
//   downloads          the XDG download folder, else ~/Downloads
// Each is read afresh on every call; none is created. Absent when the
// environment gives no usable absolute path.
#include <filesystem>
#include <optional>

namespace vt::platform {

std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> downloads_dir();
// The folder that holds the running executable.
std::optional<std::filesystem::path> executable_dir();

}  // namespace vt::platform
