#pragma once
// The backend-free rules of a page call: origin comparison, window
// addresses, the relay's message and the reply envelope. Pure functions;
// any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace vt::shell {

using Json = nlohmann::json;

// Scheme, host and port agree, as the browser reads them (parse_web_url).
// Addresses without an authority (about:blank, data:) have opaque origins and
// match nothing, not even themselves; nor does an address with user
// information, or one that cannot be parsed.
bool same_origin(std::string_view a, std::string_view b);

// An absolute URL (strict, or in the web view's own form: "?a[]=1") stays as
// it is; a path ("index.html", "/a/b.html") is taken relative to `base`
// ("vtapp://localhost/"). Anything else with a colon fails.
[[nodiscard]] Result<std::string> resolve_window_url(std::string_view url, std::string_view base);

// What the relay posts: the address it read itself and the call.
struct RelayMessage {
  std::string href;
  std::string command;
  Json args;  // always an object
};

// Errors are texts the page receives as the rejection.
[[nodiscard]] Result<RelayMessage> parse_relay_message(std::string_view text);

// {"ok":true,"value":...} or {"ok":false,"error":...}; invalid UTF-8 replaced.
std::string reply_envelope(bool ok, const Json& value);

// A call from the page a window's view shows, as a backend delivers it.
struct PageCall {
  std::string window;     // label of the window (and of its one web view)
  std::string committed;  // the view's last committed main-frame address
  std::string href;       // the address the page-side relay read itself
  std::string command;
  Json args;  // an object
};

}  // namespace vt::shell
