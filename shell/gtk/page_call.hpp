#pragma once
// The GTK-free rules of a page call: origin comparison, window addresses,
// the relay's message and the reply envelope.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace vt::shell::gtk {

using Json = nlohmann::json;

// Scheme, host and port agree. Addresses without an authority (about:blank,
// data:) have opaque origins and match nothing, not even themselves.
bool same_origin(std::string_view a, std::string_view b);

// An absolute URL stays as it is; a path ("index.html", "/a/b.html") is taken
// relative to `base` ("vtapp://localhost/"). Anything else with a colon fails.
Result<std::string> resolve_window_url(std::string_view url, std::string_view base);

// What the relay posts: the address it read itself and the call.
struct RelayMessage {
  std::string href;
  std::string command;
  Json args;  // always an object
};

// Errors are texts the page receives as the rejection.
Result<RelayMessage> parse_relay_message(std::string_view text);

// {"ok":true,"value":...} or {"ok":false,"error":...}; invalid UTF-8 replaced.
std::string reply_envelope(bool ok, const Json& value);

}  // namespace vt::shell::gtk
