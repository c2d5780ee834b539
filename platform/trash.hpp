#pragma once
// Moving one file or folder to the user's Trash, whole, so it can be got
// back. Nothing here ever deletes for good, and nothing copies: an item the
// Trash cannot take by a rename on its own file system is refused.
//
// Where an item goes: the user's own trash when the item lies on its
// volume, otherwise the trash at the top of the item's own volume. Each
// item's record (where it was, when it was deleted) is written before the
// item moves and removed again when the move fails. Folders the move needs
// are created owner-only. The Linux form is the freedesktop Trash
// (platform/linux/trash_site.hpp).
//
// Refused without touching the item: a path that is not absolute, an item
// on a network file system or behind a user-space one, an item on a
// removable device, an item in memory (its trash would be gone at the next
// boot), or a device without a usable trash folder. An item whose mount the
// trash is not on (the same file system mounted twice) is refused when the
// move meets it, the item untouched.
//
// The item is moved from the descriptor of the folder that holds it, and
// the facts that pick its trash (device, file system, the top of its
// mount, the trash folders there) are taken from descriptors too: a path
// changed after the item was judged cannot send another item.
//
// Thread rules: any thread; blocking (file-system calls in place). Two
// movers into one trash never take the same name: names are claimed by an
// exclusive create of the record.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

enum class TrashRefusal {
  NotAbsolute,  // the path text does not begin with "/"
  Network,      // a network file system (NFS, SMB, 9p and the like)
  // Behind a user-space file system (its data may live anywhere), on a
  // removable device, or in memory (emptied at every boot); see volume_type.
  NotFixed,
  // The item's mount is not the trash's, though the device may be (a bind
  // mount): the system refuses the rename (EXDEV), and a copy is no move.
  OtherVolume,
  Failed,  // a step of the move failed, or no trash folder could be used; see err
};

struct TrashError {
  TrashRefusal kind = TrashRefusal::Failed;
  int err = 0;                    // Failed: errno of the failing step
  std::string mount_point;        // Network, NotFixed: the top of the item's mount
  std::uint32_t volume_type = 0;  // NotFixed: 2 removable, 4 remote, 6 memory
};

// Where an item went.
struct Trashed {
  std::string trash_dir;  // the trash folder (holds files/ and info/)
  std::string name;       // files/<name> and info/<name>.trashinfo
};

// Moves the item at `path` (absolute, links already resolved by the caller)
// to the Trash: the folder that holds it opened with no link on the way,
// then as move_entry_to_trash. The record's Path is the absolute path
// percent-encoded, DeletionDate the local time as YYYY-MM-DDThh:mm:ss.
[[nodiscard]] std::expected<Trashed, TrashError> move_to_trash(std::string_view path);

// Moves the entry `name` of the folder `parent` (the entry itself, a link
// as a link) to the Trash. `path` is where the item was judged to be
// (absolute): the record's Path and the name in texts.
[[nodiscard]] std::expected<Trashed, TrashError> move_entry_to_trash(const ConfinedDir& parent, const std::string& name,
                                                                     std::string_view path);

// The top of the volume that holds `path` (absolute): the highest folder
// on the way up from it that is on the same device.
[[nodiscard]] SysResult<std::string> mount_top_of(std::string_view path);

}  // namespace vt::platform
