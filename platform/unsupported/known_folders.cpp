#include "platform/known_folders.hpp"

namespace vt::platform {

std::optional<std::filesystem::path> profile_dir() { return std::nullopt; }
std::optional<std::filesystem::path> roaming_app_data_dir() { return std::nullopt; }
std::optional<std::filesystem::path> local_app_data_dir() { return std::nullopt; }
std::optional<std::filesystem::path> downloads_dir() { return std::nullopt; }
std::optional<std::filesystem::path> executable_dir() { return std::nullopt; }

}  // namespace vt::platform
