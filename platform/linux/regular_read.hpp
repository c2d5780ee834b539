#pragma once
// The one reading loop for files the client reads whole: only a regular
// file, only up to the caller's limit, with the memory failure of a huge
// file reported as ENOMEM rather than thrown.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "runtime/error.hpp"

namespace vt::platform::detail {

// The errno of reading an item of this type; 0 for a regular file.
inline int not_regular_err(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISDIR(mode)) return EISDIR;
  return EINVAL;
}

// Reads the open regular file `fd` whole. `label` names it in errors.
[[nodiscard]] SysResult<std::string> read_open_regular(int fd, std::size_t max_bytes, const std::string& label);

}  // namespace vt::platform::detail
