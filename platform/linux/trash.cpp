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

// A folder of `uid`'s own at `path` (never a link), made when missing.
SysResult<void> own_dir(const std::string& path, std::uint32_t uid) {
  if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) return std::unexpected(SysError::last("mkdir", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError::last("lstat", path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{"lstat", ENOTDIR, path});
  if (st.st_uid != uid) return std::unexpected(SysError{"lstat", EPERM, path});
  return {};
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

// Renames `path` to files/<name> unless that name is taken (EEXIST then).
int move_without_replacing(const std::string& path, int files_dir, const std::string& name) {
  if (::renameat2(AT_FDCWD, path.c_str(), files_dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL) return err;
  // EINVAL is also what a file system without the flag says; there the
  // name is checked first (the record's exclusive create already keeps
  // other movers of this client off it).
  struct stat st {};
  if (::fstatat(files_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(AT_FDCWD, path.c_str(), files_dir, name.c_str()) == 0) return 0;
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
  std::string cur(path);
  struct stat st {};
  if (::lstat(cur.c_str(), &st) != 0) return std::unexpected(SysError::last("lstat", cur));
  const dev_t dev = st.st_dev;
  for (;;) {
    std::string parent = fs::path(cur).parent_path().string();
    if (parent.empty() || parent == cur) return cur;
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0) return std::unexpected(SysError::last("stat", parent));
    if (up.st_dev != dev) return cur;
    cur = std::move(parent);
  }
}

SysResult<std::string> pick_trash_dir(const TrashSite& site) {
  if (!site.home_trash.empty() && site.item_device == site.home_device) {
    if (auto made = make_private_dirs(site.home_trash); !made) return std::unexpected(made.error());
    return site.home_trash;
  }
  const std::string uid = std::to_string(site.uid);
  const std::string shared = join(site.topdir, ".Trash");
  struct stat st {};
  // The administrator's shared trash counts only as a real sticky folder;
  // anything else there is passed over, never used.
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    std::string mine = join(shared, uid);
    if (own_dir(mine, site.uid)) return mine;
  }
  std::string own = join(site.topdir, ".Trash-" + uid);
  if (auto made = own_dir(own, site.uid); !made) return std::unexpected(made.error());
  return own;
}

std::expected<Trashed, TrashError> move_to_trash(std::string_view path_text) {
  if (path_text.empty() || path_text.front() != '/') {
    return std::unexpected(TrashError{TrashRefusal::NotAbsolute, 0, {}, 0});
  }
  const std::string path(path_text);
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return failed(errno);
  auto top = mount_top_of(path);
  if (!top) return failed(top.error().err);

  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return failed(errno);
  switch (volume_kind_of_fs_type(static_cast<std::uint64_t>(sfs.f_type))) {
    case VolumeKind::Network:
      return std::unexpected(TrashError{TrashRefusal::Network, 0, *top, 0});
    case VolumeKind::Remote:
      return std::unexpected(TrashError{TrashRefusal::NotFixed, 0, *top, 4});
    case VolumeKind::Local:
    case VolumeKind::Removable:
      break;
  }
  if (block_device_removable(::major(item.st_dev), ::minor(item.st_dev))) {
    return std::unexpected(TrashError{TrashRefusal::NotFixed, 0, *top, 2});
  }
  // The top of a mount cannot be renamed, and its trash would lie inside it.
  if (*top == path) return failed(EBUSY);

  TrashSite site;
  site.item_device = static_cast<std::uint64_t>(item.st_dev);
  if (auto data = local_app_data_dir()) {
    site.home_trash = (*data / "Trash").string();
    if (auto dev = device_of_nearest(site.home_trash)) {
      site.home_device = *dev;
    } else {
      site.home_trash.clear();
    }
  }
  site.topdir = *top;
  site.uid = static_cast<std::uint32_t>(::getuid());
  auto dir = pick_trash_dir(site);
  if (!dir) return failed(dir.error().err);

  const bool home = !site.home_trash.empty() && site.item_device == site.home_device;
  // The home trash may be a link of the user's own; a trash at the top of
  // a mount that others can write is taken only as the folder checked.
  UniqueFd trash(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (home ? 0 : O_NOFOLLOW)));
  if (!trash) return failed(errno);
  auto files = open_subdir(trash.get(), "files");
  if (!files) return failed(files.error().err);
  auto info = open_subdir(trash.get(), "info");
  if (!info) return failed(info.error().err);

  const std::string base = fs::path(path).filename().string();
  const std::string record = trash_info_text(path, local_time_now());
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string name = candidate_name(base, n);
    if (auto claimed = claim_record(info->get(), name, record); !claimed) {
      if (claimed.error().err == EEXIST) continue;
      return failed(claimed.error().err);
    }
    int err = move_without_replacing(path, files->get(), name);
    if (err == 0) return Trashed{*dir, std::move(name)};
    drop_record(info->get(), name);
    if (err != EEXIST) return failed(err);
  }
  return failed(EEXIST);
}

}  // namespace vt::platform
