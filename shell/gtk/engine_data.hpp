#pragma once
// What the web engine keeps on disk. The client's web views hold their
// data in memory only (a page address may carry a bearer token, which the
// engine's cache and storage would otherwise keep); what an earlier release
// left in the engine's default folders is removed at start.
#include <filesystem>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::shell::gtk {

// The engine's default folders for a program named `program`: its cache
// folder, and its website-data folder (which other files of the program
// share).
struct EngineFolders {
  std::filesystem::path cache;  // the engine's alone: removed whole
  std::filesystem::path data;   // only the engine's own entries are removed
};
EngineFolders default_engine_folders(const std::filesystem::path& user_cache, const std::filesystem::path& user_data,
                                     std::string_view program);

// Removes what the engine left in `folders`; every other file in the data
// folder (the token key among them) stays. Missing folders are no failure.
[[nodiscard]] Status remove_engine_data(const EngineFolders& folders);

}  // namespace vt::shell::gtk
