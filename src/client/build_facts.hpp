#pragma once
// Facts fixed at build time that every subsystem reports: product name,
// version, client name, the production control-plane host and the main
// window. The build sets the VT_* values (CMake cache settings).
#include <string_view>

namespace vt::client {

inline constexpr std::string_view kProductName = "Veltrano Client";
inline constexpr std::string_view kVersion = VT_CLIENT_VERSION;
inline constexpr std::string_view kClientName = VT_CLIENT_NAME;
inline constexpr std::string_view kProductionHost = VT_PRODUCTION_HOST;

// The one window the client opens, and its title ("{} 本地应用" with the
// product's short name).
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Veltrano 本地应用";

}  // namespace vt::client
