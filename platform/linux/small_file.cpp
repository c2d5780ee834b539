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

SysResult<UniqueFd> open_regular_file(const std::string& path) {
  // A FIFO or a device is not even opened: one could block, another never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError::last("open", path));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, path});
  // O_NONBLOCK: should the name turn into a FIFO meanwhile, the open still
  // returns and the check on the descriptor refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(SysError::last("open", path));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("fstat", path));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, path});
  return fd;
}

SysResult<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  return detail::read_open_regular<std::string>(fd->get(), max_bytes, path);
}

SysResult<void> overwrite_file_in_place(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd) return std::unexpected(SysError::last("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("fstat", path));
  if (int err = detail::not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"write", err, path});
  if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), bytes))
    return std::unexpected(SysError::last("write", path));
  return {};
}

}  // namespace vt::platform
