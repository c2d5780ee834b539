#include "platform/trash.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

std::expected<Trashed, TrashError> move_to_trash(std::string_view) {
  return std::unexpected(TrashError{TrashRefusal::Failed, ENOSYS, {}, 0});
}

std::expected<Trashed, TrashError> move_entry_to_trash(const ConfinedDir&, const std::string&, std::string_view) {
  return std::unexpected(TrashError{TrashRefusal::Failed, ENOSYS, {}, 0});
}

SysResult<std::string> mount_top_of(std::string_view path) { return unsupported::sys("mount", std::string(path)); }

}  // namespace vt::platform
