#pragma once
// The generated application context: pure data fixed at build time, built
// once on the context thread and handed to the shell.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/core/app.hpp"

namespace vt::app::manifest {

inline constexpr std::string_view kProductName = "Veltrano Client";
inline constexpr std::string_view kVersion = VT_CLIENT_VERSION;
inline constexpr std::string_view kClientName = VT_CLIENT_NAME;
inline constexpr std::string_view kProductionHost = VT_PRODUCTION_HOST;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

struct PackageFacts {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view client_name;
};

struct AppContext {
  // Shell configuration.
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;          // parsed at build, kept as text
  std::string frontend_dist;
  std::vector<std::string> icons;
  nlohmann::ordered_json plugin_settings;  // {"updater": {...}}
  PackageFacts package;
  std::span<const std::uint8_t> window_icon;  // 32x32 RGBA, 4096 bytes
  // What the shell takes: access authority, assets, page-side scripts.
  shell::ShellContext shell;
};

// Builds the context; a constant that fails to parse throws (the context
// thread turns that into exit status 101).
AppContext build_app_context(shell::EmbeddedAssets assets);

}  // namespace vt::app::manifest
