#include "platform/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "platform/linux/regular_read.hpp"
#include "platform/path_model.hpp"
#include "platform/random.hpp"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

// Tries of a resolution that the kernel gave up because a rename raced it.
constexpr int kRaceRetries = 64;
// Names tried for a temporary file before giving up.
constexpr int kTempTries = 16;
// The longest part of the target's name kept in its temporary file's name.
constexpr std::size_t kTempStemMax = 200;

std::vector<std::string_view> split(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

int sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// The walk for kernels without openat2: every name opened on its own, no
// link followed, ".." never above the start.
int walk_open(int start, std::string_view rel, int flags, mode_t mode) {
  std::vector<UniqueFd> held;  // the folders below `start` on the way
  auto cur = [&] { return held.empty() ? start : held.back().get(); };
  const auto parts = split(rel);
  if (parts.empty()) return ::openat(start, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (held.empty()) {
        errno = EXDEV;
        return -1;
      }
      held.pop_back();
      continue;
    }
    const std::string name(parts[i]);
    int fd = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    held.emplace_back(fd);
  }
  const std::string last(parts.back());
  if (last == "..") {
    if (held.empty()) {
      errno = EXDEV;
      return -1;
    }
    held.pop_back();
    return ::openat(cur(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
  }
  return ::openat(cur(), last.c_str(), flags | O_NOFOLLOW, mode);
}

// The walk that follows links while they stay beneath `start`: each name
// opened on its own without following, a link read and its target walked
// in its place (an absolute target only when it names a place beneath the
// start folder). Serves kernels without openat2, and absolute links that
// openat2 refuses beneath a folder even when they point inside it.
int resolving_walk(int start, std::string_view rel, int flags, mode_t mode, bool follow_last) {
  std::deque<std::string> todo;
  for (auto part : split(rel)) todo.emplace_back(part);
  if (todo.empty()) return ::openat(start, ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
  std::vector<UniqueFd> held;
  auto cur = [&] { return held.empty() ? start : held.back().get(); };
  std::optional<std::string> start_path;
  std::size_t hops = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (name == "..") {
      if (held.empty()) {
        errno = EXDEV;
        return -1;
      }
      held.pop_back();
      if (last) return ::openat(cur(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
      continue;
    }
    struct stat st {};
    const bool is_link = ::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (!is_link || (last && !follow_last)) {
      if (last) return ::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode);
      int fd = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      held.emplace_back(fd);
      continue;
    }
    if (++hops > kMaxLinkHops) {
      errno = ELOOP;
      return -1;
    }
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlinkat(cur(), name.c_str(), buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= buf.size()) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.starts_with('/')) {
      if (!start_path) {
        std::array<char, PATH_MAX> where{};
        const std::string self = "/proc/self/fd/" + std::to_string(start);
        const ssize_t m = ::readlink(self.c_str(), where.data(), where.size() - 1);
        if (m < 0) return -1;
        start_path = std::string(where.data(), static_cast<std::size_t>(m));
      }
      target = lexical_normalize(target);
      if (!path_inside(target, *start_path)) {
        errno = EXDEV;
        return -1;
      }
      target = target.size() > start_path->size() ? target.substr(start_path->size() + (*start_path == "/" ? 0 : 1))
                                                  : std::string();
      held.clear();
    }
    auto parts = split(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    if (parts.empty() && last) return ::openat(cur(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
  }
  errno = ENOENT;
  return -1;
}

// Opens `rel` beneath `dirfd`; -1 with errno on failure.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode, LinkRule rule, bool follow_last) {
  flags |= O_CLOEXEC;
  if (!follow_last) flags |= O_NOFOLLOW;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  const std::uint64_t resolve =
      RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (rule == LinkRule::None ? RESOLVE_NO_SYMLINKS : 0);
  for (int i = 0; i < kRaceRetries; ++i) {
    int fd =
        sys_openat2(dirfd, path.c_str(), static_cast<std::uint64_t>(flags), (flags & O_CREAT) != 0 ? mode : 0, resolve);
    if (fd >= 0) return fd;
    if (errno == EAGAIN || errno == EINTR) continue;
    if (rule == LinkRule::Inside && (errno == EXDEV || errno == ENOSYS)) {
      return resolving_walk(dirfd, rel, flags, mode, follow_last);
    }
    if (errno != ENOSYS) return -1;
    return walk_open(dirfd, rel, flags, mode);
  }
  return -1;
}

ItemInfo info_of(const struct stat& st) {
  ItemInfo out;
  if (S_ISREG(st.st_mode)) {
    out.kind = ItemKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = ItemKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = ItemKind::Link;
  }
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.mtime_secs = st.st_mtim.tv_sec;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.perms = st.st_mode & 07777;
  return out;
}

std::string label(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

// The folder holding the last name of `rel`, and that name. A last name of
// "." or ".." (or none) names no entry that could be created or removed.
struct Parent {
  UniqueFd dir;
  std::string name;
};

SysResult<Parent> parent_of(int dirfd, std::string_view rel, LinkRule rule) {
  const auto parts = split(rel);
  if (parts.empty() || parts.back() == "..") return std::unexpected(SysError{"resolve", EINVAL, label(rel)});
  std::string up;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!up.empty()) up += '/';
    up += parts[i];
  }
  UniqueFd dir(open_beneath(dirfd, up, O_RDONLY | O_DIRECTORY, 0, rule, true));
  if (!dir) return std::unexpected(SysError::last("open", label(up)));
  return Parent{std::move(dir), std::string(parts.back())};
}

SysResult<std::string> temp_name(const std::string& target) {
  std::array<std::byte, 6> raw{};
  VT_TRY(fill_random(raw));
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "." + target.substr(0, kTempStemMax) + ".";
  for (std::byte b : raw) out += kDigits[static_cast<unsigned>(b) % 36];
  return out + ".tmp";
}

// What the last name holds, before it is opened without following it:
// only a regular file (or, when `missing_ok`, nothing) passes.
SysResult<void> judge_regular(const SysResult<ItemInfo>& found, std::string_view rel, bool missing_ok) {
  if (!found) {
    if (missing_ok && found.error().err == ENOENT) return {};
    return std::unexpected(found.error());
  }
  switch (found->kind) {
    case ItemKind::File:
      return {};
    case ItemKind::Link:
      return std::unexpected(SysError{"open", ELOOP, label(rel)});
    case ItemKind::Folder:
      return std::unexpected(SysError{"open", EISDIR, label(rel)});
    case ItemKind::Other:
      break;
  }
  return std::unexpected(SysError{"open", EINVAL, label(rel)});
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

SysResult<ConfinedDir> ConfinedDir::open(const fs::path& path, LinkRule rule) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError::last("open", path.string()));
  return ConfinedDir(std::move(fd), rule);
}

SysResult<ConfinedDir> ConfinedDir::open_exact(const std::string& canonical, LinkRule rule) {
  if (canonical.empty() || canonical.front() != '/') return std::unexpected(SysError{"open", EINVAL, canonical});
  // One call where the system can refuse every link on the way itself.
  for (int i = 0; i < kRaceRetries; ++i) {
    int fd = sys_openat2(AT_FDCWD, canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return ConfinedDir(UniqueFd(fd), rule);
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno != ENOSYS) return std::unexpected(SysError::last("open", canonical));
    break;
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(SysError::last("open", "/"));
  UniqueFd fd(
      open_beneath(root.get(), std::string_view(canonical).substr(1), O_PATH | O_DIRECTORY, 0, LinkRule::None, true));
  if (!fd) return std::unexpected(SysError::last("open", canonical));
  return ConfinedDir(std::move(fd), rule);
}

SysResult<ConfinedDir> ConfinedDir::open_identified(const std::string& canonical, std::uint64_t device,
                                                    std::uint64_t inode, LinkRule rule) {
  ConfinedDir dir = VT_TRY(open_exact(canonical, rule));
  struct stat st {};
  if (::fstat(dir.fd_.get(), &st) != 0) return std::unexpected(SysError::last("stat", canonical));
  if (st.st_dev != device || st.st_ino != inode) return std::unexpected(SysError{"open", ESTALE, canonical});
  return dir;
}

SysResult<ConfinedDir::Entry> ConfinedDir::entry_exact(std::string_view rel) const {
  Parent p = VT_TRY(parent_of(fd_.get(), rel, LinkRule::None));
  return Entry{ConfinedDir(std::move(p.dir), LinkRule::None), std::move(p.name)};
}

SysResult<ConfinedDir> ConfinedDir::open_dir(std::string_view rel) const {
  UniqueFd fd(open_beneath(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, rule_, true));
  if (!fd) return std::unexpected(SysError::last("open", label(rel)));
  return ConfinedDir(std::move(fd), LinkRule::Inside);
}

SysResult<ItemInfo> ConfinedDir::info(std::string_view rel, bool follow) const {
  UniqueFd fd(open_beneath(fd_.get(), rel, O_PATH, 0, rule_, follow));
  if (!fd) return std::unexpected(SysError::last("stat", label(rel)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", label(rel)));
  return info_of(st);
}

namespace {

// The regular file `rel` opened for reading. The type is judged before the
// open, so a device is never opened; the descriptor read is judged again,
// whatever the name holds by then.
SysResult<UniqueFd> open_to_read(const ConfinedDir& dir, std::string_view rel, LinkRule rule,
                                 ItemInfo* seen = nullptr) {
  ItemInfo before = VT_TRY(dir.info(rel, true));
  if (seen != nullptr) *seen = before;
  if (before.kind == ItemKind::Folder) return std::unexpected(SysError{"read", EISDIR, label(rel)});
  if (before.kind != ItemKind::File) return std::unexpected(SysError{"read", EINVAL, label(rel)});
  UniqueFd fd(open_beneath(dir.native(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, rule, true));
  if (!fd) return std::unexpected(SysError::last("open", label(rel)));
  return fd;
}

}  // namespace

template <class Buf>
SysResult<Buf> read_beneath(const ConfinedDir& dir, std::string_view rel, std::size_t max_bytes, LinkRule rule) {
  UniqueFd fd = VT_TRY(open_to_read(dir, rel, rule));
  return detail::read_open_regular<Buf>(fd.get(), max_bytes, label(rel));
}

SysResult<std::string> ConfinedDir::read_file(std::string_view rel, std::size_t max_bytes) const {
  return read_beneath<std::string>(*this, rel, max_bytes, rule_);
}

SysResult<std::vector<std::uint8_t>> ConfinedDir::read_bytes(std::string_view rel, std::size_t max_bytes) const {
  return read_beneath<std::vector<std::uint8_t>>(*this, rel, max_bytes, rule_);
}

SysResult<UniqueFd> ConfinedDir::open_for_write(std::string_view rel, WriteOpen how) const {
  // As append: the type is judged before the open, so a device is never
  // opened, and O_NONBLOCK makes a FIFO swapped in meanwhile fail (ENXIO)
  // or open at once to be refused below, never hold the calling thread.
  VT_TRY(judge_regular(info(rel, false), rel, true));
  int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK;
  if (how.append) flags |= O_APPEND;
  if (how.truncate) flags |= O_TRUNC;
  if (how.create || how.exclusive) flags |= O_CREAT;
  if (how.exclusive) flags |= O_EXCL;
  UniqueFd fd(open_beneath(fd_.get(), rel, flags, 0666, rule_, false));
  if (!fd) return std::unexpected(SysError::last("open", label(rel)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", label(rel)));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) {
    return std::unexpected(SysError{"open", err, label(rel)});
  }
  return fd;
}

SysResult<UniqueFd> ConfinedDir::open_read(std::string_view rel) const {
  VT_TRY(judge_regular(info(rel, false), rel, false));
  UniqueFd fd(open_beneath(fd_.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, rule_, false));
  if (!fd) return std::unexpected(SysError::last("open", label(rel)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", label(rel)));
  if (int err = detail::not_regular_err(st.st_mode); err != 0)
    return std::unexpected(SysError{"open", err, label(rel)});
  return fd;
}

SysResult<void> ConfinedDir::append(std::string_view rel, std::string_view bytes, fs::perms mode) const {
  // The type is judged before the open, so a device is never opened; the
  // descriptor is judged again, whatever the name holds by then. O_NONBLOCK:
  // a FIFO swapped in meanwhile fails the open (ENXIO) rather than holding it.
  VT_TRY(judge_regular(info(rel, false), rel, true));
  UniqueFd fd(open_beneath(fd_.get(), rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY,
                           static_cast<mode_t>(mode) & 07777, rule_, false));
  if (!fd) return std::unexpected(SysError::last("open", label(rel)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", label(rel)));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) {
    return std::unexpected(SysError{"open", err, label(rel)});
  }
  if (!write_all(fd.get(), bytes)) return std::unexpected(SysError::last("write", label(rel)));
  return {};
}

SysResult<std::uint64_t> ConfinedDir::read_pieces(std::string_view rel, std::size_t max_bytes, PieceSink& sink) const {
  UniqueFd fd = VT_TRY(open_to_read(*this, rel, rule_));
  return detail::read_open_pieces(fd.get(), max_bytes, label(rel), sink);
}

SysResult<ConfinedDir::OpenedFile> ConfinedDir::open_pieces(std::string_view rel) const {
  OpenedFile out;
  out.fd = VT_TRY(open_to_read(*this, rel, rule_, &out.info));
  out.label = label(rel);
  return out;
}

SysResult<std::uint64_t> ConfinedDir::read_opened(const OpenedFile& file, std::size_t max_bytes, PieceSink& sink) {
  return detail::read_open_pieces(file.fd.get(), max_bytes, file.label, sink);
}

SysResult<ItemInfo> ConfinedDir::describe_entry_itself(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(SysError::last("stat", name));
  }
  return info_of(st);
}

SysResult<ItemInfo> ConfinedDir::describe_entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, 0) != 0) return std::unexpected(SysError::last("stat", name));
  return info_of(st);
}

SysResult<void> ConfinedDir::replace_file(std::string_view rel, std::string_view bytes, std::optional<fs::perms> mode,
                                          LinkAtName at_link) const {
  Parent parent = VT_TRY(parent_of(fd_.get(), rel, rule_));
  const int dir = parent.dir.get();
  const char* name = parent.name.c_str();
  std::optional<mode_t> keep;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(SysError{"write", EISDIR, label(rel)});
    if (S_ISREG(st.st_mode)) {
      // Renaming over a file the caller may not write would bypass its
      // permissions; a link at the name is simply replaced.
      if (::faccessat(dir, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(SysError::last("write", label(rel)));
      }
      keep = st.st_mode & 07777;
    } else if (!S_ISLNK(st.st_mode)) {
      return std::unexpected(SysError{"write", EINVAL, label(rel)});
    } else if (at_link == LinkAtName::Refuse) {
      return std::unexpected(SysError{"write", ELOOP, label(rel)});
    }
  } else if (errno != ENOENT) {
    return std::unexpected(SysError::last("stat", label(rel)));
  }
  if (mode) keep = static_cast<mode_t>(*mode) & 07777;

  std::string tmp;
  UniqueFd out;
  for (int i = 0; i < kTempTries && !out; ++i) {
    std::string candidate = VT_TRY(temp_name(parent.name));
    out.reset(::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out && errno != EEXIST) return std::unexpected(SysError::last("create temporary file", label(rel)));
    tmp = std::move(candidate);
  }
  if (!out) return std::unexpected(SysError{"create temporary file", EEXIST, label(rel)});
  auto cleanup = [&](SysError e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (keep && ::fchmod(out.get(), *keep) != 0) return cleanup(SysError::last("chmod", label(rel)));
  if (!write_all(out.get(), bytes)) return cleanup(SysError::last("write", label(rel)));
  if (::fsync(out.get()) != 0) return cleanup(SysError::last("fsync", label(rel)));
  if (::close(out.release()) != 0) return cleanup(SysError::last("close", label(rel)));
  if (::renameat(dir, tmp.c_str(), dir, name) != 0) return cleanup(SysError::last("rename", label(rel)));
  (void)::fsync(dir);
  return {};
}

SysResult<void> ConfinedDir::make_dirs(std::string_view rel, fs::perms mode) const {
  const auto parts = split(rel);
  std::string acc;
  for (std::string_view part : parts) {
    if (!acc.empty()) acc += '/';
    acc += part;
    if (part == "..") continue;
    Parent parent = VT_TRY(parent_of(fd_.get(), acc, rule_));
    const mode_t m = static_cast<mode_t>(mode) & 07777;
    if (::mkdirat(parent.dir.get(), parent.name.c_str(), m) == 0) {
      // mkdir applies the umask; a narrower mode asked for is set exactly.
      if (mode != fs::perms::all && ::fchmodat(parent.dir.get(), parent.name.c_str(), m, 0) != 0) {
        return std::unexpected(SysError::last("chmod", acc));
      }
      continue;
    }
    if (errno != EEXIST) return std::unexpected(SysError::last("create_dir", acc));
    auto have = info(acc, true);
    if (!have) return std::unexpected(std::move(have.error()));
    if (have->kind != ItemKind::Folder) return std::unexpected(SysError{"create_dir", ENOTDIR, acc});
  }
  return {};
}

namespace {

using Listing = std::unique_ptr<DIR, DirCloser>;

// The listing of the folder `dirfd` names.
SysResult<Listing> open_listing(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError::last("opendir", "."));
  Listing d(::fdopendir(fd));
  if (!d) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(SysError{"opendir", err, "."});
  }
  return d;
}

std::optional<ItemKind> kind_of_entry(unsigned char type) {
  switch (type) {
    case DT_REG:
      return ItemKind::File;
    case DT_DIR:
      return ItemKind::Folder;
    case DT_LNK:
      return ItemKind::Link;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return ItemKind::Other;
  }
}

}  // namespace

SysResult<void> ConfinedDir::each_entry(const EntryVisit& visit) const {
  Listing d = VT_TRY(open_listing(fd_.get()));
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(SysError::last("readdir", "."));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name, kind_of_entry(e->d_type))) break;
  }
  return {};
}

SysResult<std::vector<std::string>> ConfinedDir::names() const {
  Listing d = VT_TRY(open_listing(fd_.get()));
  std::vector<std::string> out;
  for (;;) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  return out;
}

SysResult<void> ConfinedDir::rename(std::string_view from, std::string_view to) const {
  return move_to(from, *this, to);
}

SysResult<void> ConfinedDir::move_to(std::string_view from, const ConfinedDir& dest, std::string_view to) const {
  Parent a = VT_TRY(parent_of(fd_.get(), from, rule_));
  Parent b = VT_TRY(parent_of(dest.fd_.get(), to, dest.rule_));
  if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0) {
    return std::unexpected(SysError::last("rename", label(from)));
  }
  (void)::fsync(b.dir.get());
  return {};
}

SysResult<void> ConfinedDir::remove(std::string_view rel) const {
  Parent p = VT_TRY(parent_of(fd_.get(), rel, rule_));
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(SysError::last("remove", label(rel)));
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(SysError::last("remove", label(rel)));
  }
  return {};
}

SysResult<void> ConfinedDir::remove_file(std::string_view rel) const {
  Parent p = VT_TRY(parent_of(fd_.get(), rel, rule_));
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) {
    // Linux says EISDIR for a folder; the C standard allows EPERM.
    const int err = errno == EPERM ? EISDIR : errno;
    return std::unexpected(SysError{"remove", err, label(rel)});
  }
  return {};
}

SysResult<void> ConfinedDir::remove_tree(std::string_view rel) const {
  Parent p = VT_TRY(parent_of(fd_.get(), rel, rule_));
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(SysError::last("stat", label(rel)));
  }
  if (S_ISDIR(st.st_mode)) {
    // The folder opened without following a link: a link swapped in at the
    // name fails here rather than leading the removal elsewhere.
    UniqueFd sub(::openat(p.dir.get(), p.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return std::unexpected(SysError::last("open", label(rel)));
    ConfinedDir inner(std::move(sub), LinkRule::None);
    std::vector<std::string> entries = VT_TRY(inner.names());
    for (const auto& e : entries) VT_TRY(inner.remove_tree(e));
    if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) {
      return std::unexpected(SysError::last("remove", label(rel)));
    }
    return {};
  }
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) return std::unexpected(SysError::last("remove", label(rel)));
  return {};
}

void ConfinedDir::sync() const {
  UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

SysResult<ItemInfo> path_info(const fs::path& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return std::unexpected(SysError::last("stat", path.string()));
  return info_of(st);
}

}  // namespace vt::platform
