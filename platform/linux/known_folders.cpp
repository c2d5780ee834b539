#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/env.hpp"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> abs_env(const char* name) {
  auto v = env_get(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The download folder from user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/..."
std::optional<fs::path> xdg_user_download(const fs::path& home, const fs::path& config) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
    v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
    fs::path p(v);
    if (p.is_absolute()) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> profile_dir() {
  if (auto h = abs_env("HOME")) return h;
  // No HOME: the password database still knows the profile folder.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir() {
  if (auto x = abs_env("XDG_CONFIG_HOME")) return x;
  if (auto h = profile_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> local_app_data_dir() {
  if (auto x = abs_env("XDG_DATA_HOME")) return x;
  if (auto h = profile_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  auto home = profile_dir();
  if (!home) return std::nullopt;
  if (auto cfg = roaming_app_data_dir()) {
    if (auto d = xdg_user_download(*home, *cfg)) return d;
  }
  return *home / "Downloads";
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace vt::platform
