#pragma once
// The shell's page-side scripts, embedded at build time from shell/js/*.js.
// Each text is named after its file: "api_core.js" -> text("api_core.js").
#include <optional>
#include <string_view>

namespace vt::shell::js {

// The script text of `file_name`, or nullopt when no such file was embedded.
std::optional<std::string_view> text(std::string_view file_name);

}  // namespace vt::shell::js
