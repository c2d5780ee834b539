#include "platform/trash.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/fd.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/trash_site.hpp"
#include "platform/path_model.hpp"
#include "platform/portable/trash_info.hpp"
#include "platform/small_file.hpp"
#include "runtime/text.hpp"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Names tried for one item before the trash counts as unusable: far more
// than any trash holds of one name, few enough to end quickly.
constexpr int kMaxNameTries = 10000;
constexpr mode_t kPrivateDir = 0700;

// Not every libc or kernel header carries these two.
constexpr std::uint32_t kSmb2Magic = 0xFE534D42;
constexpr std::uint32_t kCifsMagic = 0xFF534D42;

std::unexpected<TrashError> failed(int err) { return std::unexpected(TrashError{TrashRefusal::Failed, err, {}, 0}); }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates the missing folders of `path` owner-only, from the top down.
SysResult<void> make_private_dirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{"mkdir", ENOTDIR, path});
    return {};
  }
  if (errno != ENOENT) return std::unexpected(SysError::last("stat", path));
  const std::string parent = fs::path(path).parent_path().string();
  if (parent != path) {
    if (auto up = make_private_dirs(parent); !up) return up;
  }
  if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) return std::unexpected(SysError::last("mkdir", path));
  return {};
}

// A folder of `uid`'s own named `name` in `dir` (never a link), made when
// missing.
SysResult<UniqueFd> own_dir_at(int dir, const std::string& name, std::uint32_t uid) {
  if (::mkdirat(dir, name.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
    return std::unexpected(SysError::last("mkdir", name));
  }
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link or a file at the name is no folder of ours.
    const int err = errno == ELOOP ? ENOTDIR : errno;
    return std::unexpected(SysError{"open", err, name});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", name));
  if (st.st_uid != uid) return std::unexpected(SysError{"stat", EPERM, name});
  return fd;
}

struct Folder {
  UniqueFd fd;
  std::string path;  // for texts and the caller's answer
};

// The trash at the top of a mount: $topdir/.Trash/$uid when .Trash is a
// real sticky folder, else $topdir/.Trash-$uid; each taken only as the
// folder checked through the descriptors.
SysResult<Folder> trash_at_top(int top, const std::string& topdir, std::uint32_t uid) {
  const std::string uid_text = std::to_string(uid);
  struct stat st {};
  // The administrator's shared trash counts only as a real sticky folder;
  // anything else there is passed over, never used.
  if (::fstatat(top, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    UniqueFd shared(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared) {
      if (auto mine = own_dir_at(shared.get(), uid_text, uid)) {
        return Folder{std::move(*mine), join(join(topdir, ".Trash"), uid_text)};
      }
    }
  }
  const std::string own = ".Trash-" + uid_text;
  UniqueFd fd = VT_TRY(own_dir_at(top, own, uid));
  return Folder{std::move(fd), join(topdir, own)};
}

std::string parent_text(const std::string& path) {
  std::string up = fs::path(path).parent_path().string();
  return up.empty() ? std::string("/") : up;
}

// The highest folder on the way up from `dir` (at `dir_path`) that is on
// the device `dev`, walked by descriptors.
SysResult<Folder> mount_top_from(int dir, std::string dir_path, dev_t dev) {
  UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return std::unexpected(SysError::last("open", dir_path));
  for (;;) {
    struct stat here {};
    if (::fstat(cur.get(), &here) != 0) return std::unexpected(SysError::last("stat", dir_path));
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return std::unexpected(SysError::last("open", dir_path + "/.."));
    struct stat above {};
    if (::fstat(up.get(), &above) != 0) return std::unexpected(SysError::last("stat", dir_path + "/.."));
    const bool at_root = above.st_dev == here.st_dev && above.st_ino == here.st_ino;
    if (at_root || above.st_dev != dev) return Folder{std::move(cur), std::move(dir_path)};
    cur = std::move(up);
    dir_path = parent_text(dir_path);
  }
}

// The device of `path`, or of its nearest existing ancestor.
std::optional<std::uint64_t> device_of_nearest(std::string path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_dev);
    std::string parent = fs::path(path).parent_path().string();
    if (parent == path || parent.empty()) return std::nullopt;
    path = std::move(parent);
  }
}

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

// The `n`th candidate name for `base` ("a", "a.2", "a.3", ...), cut at a
// character boundary so that it and its record's name fit in a name.
std::string candidate_name(std::string_view base, int n) {
  std::string suffix = n == 1 ? std::string() : "." + std::to_string(n);
  const std::size_t room = NAME_MAX - kInfoSuffix.size() - suffix.size();
  std::string_view head = base;
  if (head.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head = head.substr(0, cut);
  }
  return std::string(head) + suffix;
}

SysResult<UniqueFd> open_subdir(int parent, const char* name) {
  if (::mkdirat(parent, name, kPrivateDir) != 0 && errno != EEXIST)
    return std::unexpected(SysError::last("mkdir", name));
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError::last("open", name));
  return fd;
}

// Writes info/<name>.trashinfo exclusively; EEXIST when the name is taken.
SysResult<void> claim_record(int info_dir, const std::string& name, std::string_view text) {
  const std::string record = name + std::string(kInfoSuffix);
  UniqueFd fd(::openat(info_dir, record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SysError::last("open", record));
  // The record is on disk before the item moves, so a crash never leaves
  // an item in files/ that nothing describes.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
    SysError e = SysError::last("write", record);
    ::unlinkat(info_dir, record.c_str(), 0);
    return std::unexpected(std::move(e));
  }
  return {};
}

void drop_record(int info_dir, const std::string& name) {
  const std::string record = name + std::string(kInfoSuffix);
  ::unlinkat(info_dir, record.c_str(), 0);
}

// Renames the entry `from` of `dir` to files/<name> unless that name is
// taken (EEXIST then).
int move_without_replacing(int dir, const std::string& from, int files_dir, const std::string& name) {
  if (::renameat2(dir, from.c_str(), files_dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL) return err;
  // EINVAL is also what a file system without the flag says; there the
  // name is checked first (the record's exclusive create already keeps
  // other movers of this client off it).
  struct stat st {};
  if (::fstatat(files_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(dir, from.c_str(), files_dir, name.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

VolumeKind volume_kind_of_fs_type(std::uint64_t fs_type) {
  switch (static_cast<std::uint32_t>(fs_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kSmb2Magic:
    case kCifsMagic:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
      return VolumeKind::Network;
    case FUSE_SUPER_MAGIC:
      return VolumeKind::Remote;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return VolumeKind::Memory;
    default:
      return VolumeKind::Local;
  }
}

bool block_device_removable(std::uint32_t major, std::uint32_t minor, std::string_view sys_root) {
  const std::string dev = join(join(sys_root, "dev/block"), std::to_string(major) + ":" + std::to_string(minor));
  auto flag = [](const std::string& file) -> std::optional<bool> {
    auto text = read_small_file(file, 64);
    if (!text) return std::nullopt;
    return text::trim(*text) == "1";
  };
  if (auto own = flag(join(dev, "removable"))) return *own;
  // A partition has no flag of its own; its disk is the folder above it.
  std::error_code ec;
  fs::path real = fs::canonical(dev, ec);
  if (ec) return false;
  return flag(join(real.parent_path().string(), "removable")).value_or(false);
}

SysResult<std::string> mount_top_of(std::string_view path) {
  const std::string cur(path);
  struct stat st {};
  if (::lstat(cur.c_str(), &st) != 0) return std::unexpected(SysError::last("lstat", cur));
  const std::string up = parent_text(cur);
  if (up == cur) return cur;
  UniqueFd dir(::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(SysError::last("open", up));
  struct stat holder {};
  if (::fstat(dir.get(), &holder) != 0) return std::unexpected(SysError::last("stat", up));
  if (holder.st_dev != st.st_dev) return cur;
  Folder top = VT_TRY(mount_top_from(dir.get(), up, st.st_dev));
  return top.path;
}

SysResult<std::string> pick_trash_dir(const TrashSite& site) {
  if (!site.home_trash.empty() && site.item_device == site.home_device) {
    if (auto made = make_private_dirs(site.home_trash); !made) return std::unexpected(made.error());
    return site.home_trash;
  }
  UniqueFd top(::open(site.topdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(SysError::last("open", site.topdir));
  Folder picked = VT_TRY(trash_at_top(top.get(), site.topdir, site.uid));
  return picked.path;
}

std::expected<Trashed, TrashError> move_to_trash(std::string_view path_text) {
  if (path_text.empty() || path_text.front() != '/') {
    return std::unexpected(TrashError{TrashRefusal::NotAbsolute, 0, {}, 0});
  }
  const std::string path = lexical_normalize(path_text);
  // The top of every mount at once: it cannot be renamed.
  if (path == "/") return failed(EBUSY);
  auto holder = ConfinedDir::open_exact(parent_text(path), LinkRule::None);
  if (!holder) return failed(holder.error().err);
  return move_entry_to_trash(*holder, fs::path(path).filename().string(), path_text);
}

std::expected<Trashed, TrashError> move_entry_to_trash(const ConfinedDir& parent, const std::string& name,
                                                       std::string_view path_text) {
  if (path_text.empty() || path_text.front() != '/') {
    return std::unexpected(TrashError{TrashRefusal::NotAbsolute, 0, {}, 0});
  }
  const std::string path(path_text);
  const int dir = parent.native();
  struct stat item {};
  if (::fstatat(dir, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  struct stat holder {};
  if (::fstat(dir, &holder) != 0) return failed(errno);
  // An item on a device of its own is the top of a mount.
  const bool item_is_top = item.st_dev != holder.st_dev;
  std::optional<Folder> top;
  if (!item_is_top) {
    auto found = mount_top_from(dir, parent_text(lexical_normalize(path)), item.st_dev);
    if (!found) return failed(found.error().err);
    top = std::move(*found);
  }
  const std::string top_path = top ? top->path : path;

  // The file system is the item's own, read through a descriptor of the
  // entry itself (a link as a link).
  UniqueFd self(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!self) return failed(errno);
  struct statfs sfs {};
  if (::fstatfs(self.get(), &sfs) != 0) return failed(errno);
  switch (volume_kind_of_fs_type(static_cast<std::uint64_t>(sfs.f_type))) {
    case VolumeKind::Network:
      return std::unexpected(TrashError{TrashRefusal::Network, 0, top_path, 0});
    case VolumeKind::Remote:
      return std::unexpected(TrashError{TrashRefusal::NotFixed, 0, top_path, 4});
    case VolumeKind::Memory:
      return std::unexpected(TrashError{TrashRefusal::NotFixed, 0, top_path, 6});
    case VolumeKind::Local:
    case VolumeKind::Removable:
      break;
  }
  if (block_device_removable(::major(item.st_dev), ::minor(item.st_dev))) {
    return std::unexpected(TrashError{TrashRefusal::NotFixed, 0, top_path, 2});
  }
  // The top of a mount cannot be renamed, and its trash would lie inside it.
  if (item_is_top) return failed(EBUSY);

  std::string home_trash;
  std::uint64_t home_device = 0;
  if (auto data = local_app_data_dir()) {
    if (auto dev = device_of_nearest((*data / "Trash").string())) {
      home_trash = (*data / "Trash").string();
      home_device = *dev;
    }
  }
  Folder trash;
  if (!home_trash.empty() && static_cast<std::uint64_t>(item.st_dev) == home_device) {
    // The home trash is the user's own: a link of theirs there is followed.
    if (auto made = make_private_dirs(home_trash); !made) return failed(made.error().err);
    trash.fd.reset(::open(home_trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!trash.fd) return failed(errno);
    trash.path = home_trash;
  } else {
    auto picked = trash_at_top(top->fd.get(), top->path, static_cast<std::uint32_t>(::getuid()));
    if (!picked) return failed(picked.error().err);
    trash = std::move(*picked);
  }
  auto files = open_subdir(trash.fd.get(), "files");
  if (!files) return failed(files.error().err);
  auto info = open_subdir(trash.fd.get(), "info");
  if (!info) return failed(info.error().err);

  const std::string record = trash_info_text(path, local_time_now());
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string candidate = candidate_name(name, n);
    if (auto claimed = claim_record(info->get(), candidate, record); !claimed) {
      if (claimed.error().err == EEXIST) continue;
      return failed(claimed.error().err);
    }
    int err = move_without_replacing(dir, name, files->get(), candidate);
    if (err == 0) return Trashed{trash.path, std::move(candidate)};
    drop_record(info->get(), candidate);
    if (err == EXDEV) return std::unexpected(TrashError{TrashRefusal::OtherVolume, err, top_path, 0});
    if (err != EEXIST) return failed(err);
  }
  return failed(EEXIST);
}

}  // namespace vt::platform
