#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.hpp"

namespace vt::platform {

SysResult<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(SysError::last("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(SysError{"read", EFBIG, path});
  }
  std::string out;
  // One byte past the cap tells a file at the cap from a longer one.
  const std::size_t want = max_bytes + 1;
  out.resize(std::min<std::size_t>(want, 4096));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::min(want, out.size() * 2));
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError::last("read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > max_bytes) return std::unexpected(SysError{"read", EFBIG, path});
  }
  out.resize(got);
  return out;
}

}  // namespace vt::platform
