#pragma once
// The shell's page-side scripts, embedded at build time from shell/js/*.js.
// Each text is named after its file: "api_core.js" -> text("api_core.js").
#include <optional>
#include <string_view>
#include <vector>

namespace vt::shell::js {

// The script text of `file_name`, or nullopt when no such file was embedded.
std::optional<std::string_view> text(std::string_view file_name);

// The page-side API scripts in the order they must run (core first, then the
// plugin namespaces), for ShellContext::global_scripts. The IPC stub and relay
// are not among them: the GTK backend injects those itself.
std::vector<std::string_view> global_api_scripts();

}  // namespace vt::shell::js
