#pragma once
// The generated application context: pure data fixed at build time, built
// once on the context thread and handed to the shell. Nothing in it is read
// from a file or the environment.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/url.hpp"
#include "shell/core/app.hpp"
#include "src/client/build_facts.hpp"
#include "src/manifest/semver.hpp"

// The update-signing public key: base64 of a minisign public key file. The
// build sets it; this placeholder (key id and key all zero) verifies nothing.
#ifndef VT_UPDATER_PUBKEY
#define VT_UPDATER_PUBKEY                                                                                    \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFB" \
  "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo="
#endif

namespace vt::manifest {

using client::kClientName;
using client::kProductionHost;
using client::kProductName;
using client::kVersion;
inline constexpr std::string_view kIdentifier = "com.selvarn.veltrano.client";
inline constexpr std::string_view kAuthors = "Selvarn";
inline constexpr std::string_view kDescription = "Selvarn 轻量本地客户端 - 云端 Agent 的本地文件读写代理";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kUpdaterPubkey = VT_UPDATER_PUBKEY;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct BuildSettings {
  std::string dev_url_text;
  Url dev_url;  // parsed from dev_url_text
  std::filesystem::path frontend_dist;
};

struct AppSettings {
  std::vector<std::string> windows;  // declared windows: none
  bool global_api = true;            // the API object on every page
  std::optional<std::string> csp;    // none, release and development alike
  std::optional<std::string> dev_csp;
  bool tray_icon = false;
};

struct DiskImageLayout {
  int width = 660, height = 400;
  int app_x = 180, app_y = 170;
  int applications_x = 480, applications_y = 170;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "14.0";
  std::string rpm_release = "1";
  DiskImageLayout dmg;
};

struct ShellConfig {
  Identity identity;
  BuildSettings build;
  AppSettings app;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;  // by plugin name; keys in byte order
};

struct PackageFacts {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view client_name;
};

struct AppContext {
  ShellConfig config;
  PackageFacts package;
  std::optional<std::span<const std::uint8_t>> app_icon;   // absent
  std::span<const std::uint8_t> window_icon;               // 32x32 RGBA, 4096 bytes
  std::optional<std::span<const std::uint8_t>> tray_icon;  // absent
  // What the shell takes: the access authority (manifests, resolved access,
  // scopes), the assets, the page-side scripts, package info, window icon.
  shell::ShellContext shell;
};

// "https://" + the production host + "/api/v1/release/updater.json".
std::string updater_endpoint();

// Builds the context; a constant that fails to parse or resolve throws
// std::runtime_error (the context thread turns that into exit status 101).
AppContext build_app_context(shell::EmbeddedAssets assets);

}  // namespace vt::manifest
