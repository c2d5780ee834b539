#include "shell/gtk/engine_data.hpp"

#include <array>

namespace vt::shell::gtk {

namespace fs = std::filesystem;

namespace {

// The entries the engine creates under its website-data folder.
constexpr std::array<std::string_view, 12> kEngineDataEntries{"localstorage",
                                                              "databases",
                                                              "indexeddb",
                                                              "storage",
                                                              "mediakeys",
                                                              "deviceidhashsalts",
                                                              "itp",
                                                              "serviceworkers",
                                                              "hsts-storage.sqlite",
                                                              "cookies.sqlite",
                                                              "resourceloadstatistics",
                                                              "WebsiteData"};

Status remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail("cannot remove " + p.string() + ": " + ec.message());
  return {};
}

}  // namespace

EngineFolders default_engine_folders(const fs::path& user_cache, const fs::path& user_data, std::string_view program) {
  return {user_cache / std::string(program), user_data / std::string(program)};
}

Status remove_engine_data(const EngineFolders& folders) {
  Status result;
  if (auto st = remove_tree(folders.cache); !st) result = st;
  for (std::string_view name : kEngineDataEntries) {
    if (auto st = remove_tree(folders.data / std::string(name)); !st && result) result = st;
  }
  return result;
}

}  // namespace vt::shell::gtk
