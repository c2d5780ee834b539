#pragma once
// What the client may say about an address, and which addresses count as
// this machine. One copy of each rule: every log record that shows an
// address goes through loggable_url.
#include <optional>
#include <string>
#include <string_view>

namespace vt::net {

// ws/wss/http/https URL whose host is 127.0.0.1, localhost or ::1. Works on
// the raw text (trimmed, case-insensitive scheme), so it also judges an
// address the strict parser refuses.
bool is_loopback_url(std::string_view url);

// 127.0.0.1, localhost or ::1 (a parsed host: lower case, IPv6 without brackets).
bool is_loopback_host(std::string_view host);

// An address as it may reach the log: cut before "?" and "#", without the
// user information of its authority, and for a `vtws` address without its
// path (its first segment is the bearer token). An address with no
// "scheme://" at its very start (data:, blob:, mailto:) shows its scheme
// only. Never fails.
std::string loggable_url(std::string_view raw);

// Where the main window's navigation to an address goes.
enum class NavVerdict {
  Window,   // loads in the window (our pages, and schemes the web view judges)
  Browser,  // an outside page: handed to the system browser
  Block,    // an http(s) address that does not parse: neither
};

struct NavRules {
  std::string_view production_host;              // it and its subdomains are ours
  bool dev_mode = false;                         // any loopback page is ours
  std::optional<std::string> configured_origin;  // the control plane's, when loopback
};

// The navigation guard's decision, on the address as the web view hands it.
NavVerdict navigation_verdict(std::string_view url, const NavRules& rules);

}  // namespace vt::net
