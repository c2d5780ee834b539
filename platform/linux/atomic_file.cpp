#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

mode_t to_mode(fs::perms p) { return static_cast<mode_t>(p) & 07777; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() can report a deferred write error, so the writer checks it.
  int close_checked() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A temporary file that unlinks itself unless it was handed over.
class TempFile {
 public:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)), keep_(o.keep_) { o.keep_ = true; }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!keep_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  Fd& fd() { return fd_; }
  void release() { keep_ = true; }

 private:
  std::string path_;
  Fd fd_;
  bool keep_ = false;
};

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

SysResult<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates, fills and flushes a temporary file beside `target`.
SysResult<TempFile> make_filled_temp(const fs::path& target, std::string_view bytes, fs::perms mode) {
  std::string tmpl = (folder_of(target) / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  constexpr int kSuffixLen = 4;  // ".tmp"
  int raw = ::mkostemps(tmpl.data(), kSuffixLen, O_CLOEXEC);
  if (raw < 0) return std::unexpected(SysError::last("create temporary file", tmpl));
  TempFile tmp(tmpl, Fd(raw));
  if (::fchmod(tmp.fd().get(), to_mode(mode)) != 0) return std::unexpected(SysError::last("chmod", tmp.path()));
  if (auto w = write_all(tmp.fd().get(), bytes, tmp.path()); !w) return std::unexpected(w.error());
  if (::fsync(tmp.fd().get()) != 0) return std::unexpected(SysError::last("fsync", tmp.path()));
  if (tmp.fd().close_checked() != 0) return std::unexpected(SysError::last("close", tmp.path()));
  return tmp;
}

// Makes a rename or link in `dir` durable. Best effort: the change is
// already visible, and some file systems refuse fsync on folders.
void sync_folder(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

}  // namespace

SysResult<void> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_file_atomic_with(path, bytes, AtomicWriteOptions{mode, {}});
}

SysResult<void> write_file_atomic_with(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  auto tmp = make_filled_temp(path, bytes, opts.mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (opts.before_rename) {
    if (auto r = opts.before_rename(); !r) return r;
  }
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) return std::unexpected(SysError::last("rename", path.string()));
  tmp->release();
  sync_folder(folder_of(path));
  return {};
}

SysResult<CreateOutcome> create_file_atomic_once(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto tmp = make_filled_temp(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // link() never replaces an existing name, unlike rename(): the first
  // creator's file stays and every later one learns that it lost.
  if (::link(tmp->path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return CreateOutcome::AlreadyExisted;
    return std::unexpected(SysError::last("link", path.string()));
  }
  sync_folder(folder_of(path));
  return CreateOutcome::Created;
}

SysResult<void> create_dirs(const fs::path& dir, fs::perms mode) {
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (::mkdir(acc.c_str(), to_mode(mode)) == 0) {
      // mkdir applies the umask; the folder must get exactly `mode`.
      if (::chmod(acc.c_str(), to_mode(mode)) != 0) return std::unexpected(SysError::last("chmod", acc.string()));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (::stat(acc.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(SysError{"create_dir", ENOTDIR, acc.string()});
    }
    return std::unexpected(SysError{"create_dir", err, acc.string()});
  }
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = "." + path.filename().string() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUnique = 6;  // mkostemps' XXXXXX
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kUnique + kSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

SysResult<void> restrict_dir(const std::filesystem::path& dir, std::filesystem::perms mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError::last("stat", dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{"chmod", ENOTDIR, dir.string()});
  const mode_t allowed = to_mode(mode);
  if ((st.st_mode & 07777 & ~allowed) == 0) return {};
  if (::chmod(dir.c_str(), st.st_mode & 07777 & allowed) != 0)
    return std::unexpected(SysError::last("chmod", dir.string()));
  return {};
}

}  // namespace vt::platform
