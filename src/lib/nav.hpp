#pragma once
// The control plane's HTTP base, its health probe and the move of the main
// window to the control plane's page.
#include <string>
#include <string_view>

namespace vt::app {

// wss://H/ws -> https://H, ws://H:1/ws/ -> http://H:1, https://H/x/ -> https://H/x;
// anything else -> "".
std::string http_base_from_ws(std::string_view url);

}  // namespace vt::app
