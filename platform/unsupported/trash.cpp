#include "platform/trash.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

VolumeKind volume_kind_of_fs_type(std::uint64_t) { return VolumeKind::Local; }

bool block_device_removable(std::uint32_t, std::uint32_t, std::string_view) { return false; }

std::expected<Trashed, TrashError> move_to_trash(std::string_view) {
  return std::unexpected(TrashError{TrashRefusal::Failed, ENOSYS, {}, 0});
}

std::expected<Trashed, TrashError> move_entry_to_trash(const ConfinedDir&, const std::string&, std::string_view) {
  return std::unexpected(TrashError{TrashRefusal::Failed, ENOSYS, {}, 0});
}

SysResult<std::string> pick_trash_dir(const TrashSite& site) { return unsupported::sys("trash", site.topdir); }

SysResult<std::string> mount_top_of(std::string_view path) { return unsupported::sys("mount", std::string(path)); }

}  // namespace vt::platform
