#pragma once
// The freedesktop Trash's record of one item (info/<name>.trashinfo), pure
// text: every backend that keeps such records writes it the same way.
#include <string>
#include <string_view>

namespace vt::platform {

// The record's text for an item that was at `path`, deleted at
// `local_time` ("YYYY-MM-DDThh:mm:ss").
[[nodiscard]] std::string trash_info_text(std::string_view path, std::string_view local_time);

}  // namespace vt::platform
