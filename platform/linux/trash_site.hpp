#pragma once
// The freedesktop Trash behind platform/trash.hpp: which trash folder takes
// an item, and what kind of storage holds it.
//
// Where an item goes: the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) when it lies on the home trash's device; otherwise
// the trash at the top of its own mount: $topdir/.Trash/$uid when
// $topdir/.Trash is a real folder with the sticky bit, else
// $topdir/.Trash-$uid. Each trash holds files/ (the items) and info/ (one
// "<name>.trashinfo" record per item, written before the item moves and
// removed again when the move fails). Items behind FUSE and in tmpfs or
// ramfs are refused as not fixed; a bind mount of the home's file system
// is refused when the rename meets it (EXDEV).
//
// Linux only: included by the backend's files and the platform's tests.
#include <cstdint>
#include <string>
#include <string_view>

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
// $topdir/.Trash-$uid as described at the top. A .Trash-$uid that exists but is
// not a folder of its own (a link, a file, another user's) is refused.
// files/ and info/ are not made here.
[[nodiscard]] SysResult<std::string> pick_trash_dir(const TrashSite& site);

}  // namespace vt::platform
