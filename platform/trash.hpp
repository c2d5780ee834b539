#pragma once
// Moving one file or folder to the user's Trash, whole, so it can be got
// back. Nothing here ever deletes for good, and nothing copies: an item the
// Trash cannot take by a rename on its own file system is refused.
//
// Where an item goes: the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) when it lies on the home trash's device; otherwise
// the trash at the top of its own mount: $topdir/.Trash/$uid when
// $topdir/.Trash is a real folder with the sticky bit, else
// $topdir/.Trash-$uid. Each trash holds files/ (the items) and info/ (one
// "<name>.trashinfo" record per item, written before the item moves and
// removed again when the move fails). Folders the move needs are created
// owner-only.
//
// Refused without touching the item: a path that is not absolute, an item
// on a network file system or behind FUSE, an item on a removable device,
// an item in memory (tmpfs, ramfs: its trash would be gone at the next
// boot), or a device without a usable trash folder. An item whose mount the
// trash is not on (a bind mount of the home's file system) is refused when
// the move meets it, the item untouched.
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

// What kind of storage holds an item, as far as the Trash is concerned.
enum class VolumeKind {
  Local,      // a local file system on a fixed device
  Network,    // NFS, SMB/CIFS, 9p, AFS, Ceph, Coda, NCP
  Remote,     // FUSE (fuseblk included): its data may live anywhere
  Removable,  // a device the system marks removable
  Memory,     // tmpfs, ramfs: emptied at every boot
};

// The kind of a file system by its statfs type number (Removable is never
// given: that is a property of the device, not of the file system).
[[nodiscard]] VolumeKind volume_kind_of_fs_type(std::uint64_t fs_type);

// Whether the block device `major`:`minor` is removable, as the kernel
// reports under `sys_root` (normally "/sys"): dev/block/M:m/removable, or
// for a partition its disk's. A device the tree does not know is not.
[[nodiscard]] bool block_device_removable(std::uint32_t major, std::uint32_t minor, std::string_view sys_root = "/sys");

enum class TrashRefusal {
  NotAbsolute,  // the path text does not begin with "/"
  Network,      // VolumeKind::Network
  NotFixed,     // VolumeKind::Remote, Removable or Memory; see volume_type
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

// The facts that decide which trash folder takes an item.
struct TrashSite {
  std::uint64_t item_device = 0;  // the item's device id
  std::uint64_t home_device = 0;  // the device of the home trash (or its nearest existing ancestor)
  std::string home_trash;         // the home trash folder
  std::string topdir;             // the top of the item's mount
  std::uint32_t uid = 0;          // the user's id
};

// The trash folder for `site`, created (owner-only) where it is missing:
// the home trash when the devices match, else $topdir/.Trash/$uid or
// $topdir/.Trash-$uid as described above. A .Trash-$uid that exists but is
// not a folder of its own (a link, a file, another user's) is refused.
// files/ and info/ are not made here.
[[nodiscard]] SysResult<std::string> pick_trash_dir(const TrashSite& site);

// The top of the mount that holds `path` (absolute): the highest folder on
// the way up from it that is on the same device.
[[nodiscard]] SysResult<std::string> mount_top_of(std::string_view path);

// The record's text for an item that was at `path`, deleted at
// `local_time` ("YYYY-MM-DDThh:mm:ss").
[[nodiscard]] std::string trash_info_text(std::string_view path, std::string_view local_time);

}  // namespace vt::platform
