#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/fd.hpp"
#include "platform/linux/regular_read.hpp"

namespace vt::platform {

namespace detail {

SysResult<std::string> read_open_regular(int fd, std::size_t max_bytes, const std::string& label) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError::last("fstat", label));
  if (int err = not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, label});
  // Files that report no size (/proc) are judged by what they yield.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(SysError{"read", EFBIG, label});
  }
  try {
    std::string out;
    // One byte past the cap tells a file at the cap from a longer one; one
    // past the reported size finds the end in one more read.
    const std::size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    const std::size_t first = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    out.resize(std::min(want, first));
    std::size_t got = 0;
    for (;;) {
      if (got == out.size()) out.resize(std::min(want, std::max<std::size_t>(out.size() * 2, 4096)));
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SysError::last("read", label));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got > max_bytes) return std::unexpected(SysError{"read", EFBIG, label});
    }
    out.resize(got);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(SysError{"read", ENOMEM, label});
  } catch (const std::length_error&) {
    return std::unexpected(SysError{"read", ENOMEM, label});
  }
}

}  // namespace detail

SysResult<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  // A FIFO or a device is not even opened: one could block, another never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError::last("open", path));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, path});
  // O_NONBLOCK: should the name turn into a FIFO meanwhile, the open still
  // returns and the type check below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(SysError::last("open", path));
  return detail::read_open_regular(fd.get(), max_bytes, path);
}

}  // namespace vt::platform
