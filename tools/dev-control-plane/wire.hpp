#pragma once
// JSON on the wire, without the client's runtime library: the plane builds
// even while that library is changing, and needs no more than this.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace vt::devcp {

using Json = nlohmann::json;

// Deeper nesting is refused before anything is built: every level costs
// the parser a frame and a container, and nothing sent here needs more.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether no array or object in `text` opens more than `limit` deep.
// Brackets inside strings do not count; the text need not be valid JSON.
[[nodiscard]] inline bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The text as one JSON object; anything else fails closed.
[[nodiscard]] inline Result<Json> parse_object(std::string_view text) {
  if (!nesting_within(text, kMaxJsonDepth)) {
    return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return fail("expected a JSON object");
  return j;
}

// Compact, invalid UTF-8 in strings replaced.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace vt::devcp
