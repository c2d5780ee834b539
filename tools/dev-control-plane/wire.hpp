#pragma once
// JSON on the wire, without the client's runtime library: the plane builds
// even while that library is changing, and needs no more than this.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vt::devcp {

using Json = nlohmann::json;

// The text as one JSON object, or none (anything else fails closed).
inline std::optional<Json> parse_object(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Compact, invalid UTF-8 in strings replaced.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace vt::devcp
