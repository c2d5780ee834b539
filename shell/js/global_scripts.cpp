#include <array>

#include "shell/js/scripts.hpp"

namespace vt::shell::js {

std::vector<std::string_view> global_api_scripts() {
  // Plugin scripts extend window.vtShell, so api_core.js comes first.
  static constexpr std::array<std::string_view, 5> kOrder = {"api_core.js", "api_dialog.js", "api_fs.js",
                                                             "api_opener.js", "api_updater.js"};
  std::vector<std::string_view> out;
  out.reserve(kOrder.size());
  for (std::string_view name : kOrder) {
    if (auto t = text(name)) out.push_back(*t);
  }
  return out;
}

}  // namespace vt::shell::js
