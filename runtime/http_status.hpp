#pragma once
// An HTTP status as people read it: the code, a blank and its standard
// reason phrase ("404 Not Found"), for failure texts that show a status.
// Pure; may be called from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// The registered reason phrase of `code`; none for a code without one.
[[nodiscard]] std::optional<std::string_view> http_reason_phrase(long code);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
[[nodiscard]] std::string http_status_text(long code);

}  // namespace vt
