#pragma once
// Whole small files: /proc entries, control files, short records.
//
// Thread rules: may be called from any thread. Not for a forked child
// before exec: it allocates.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

// The bytes of the regular file `path`, opened close-on-exec and without
// blocking: a FIFO, a device (EINVAL) or a folder (EISDIR) is refused before
// a byte is read, so a planted special file never holds the caller. A file
// holding more than `max_bytes` is refused with EFBIG, so no reader ever
// holds an unbounded text; files that report no size (/proc) are judged by
// what they yield.
[[nodiscard]] SysResult<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

// The regular file `path` open for reading, for a caller that reads it in
// pieces: refused like read_small_file (EINVAL, EISDIR) before it could
// block, and judged again on the open descriptor.
[[nodiscard]] SysResult<UniqueFd> open_regular_file(const std::string& path);

// Writes `bytes` over the regular file `path` (created when missing) in
// place, so its mode, owner and hard links stay; links on the way are
// followed. A FIFO or device at the name is refused (EINVAL) without
// blocking, and the file is emptied only once it is known to be regular.
[[nodiscard]] SysResult<void> overwrite_file_in_place(const std::string& path, std::string_view bytes);

}  // namespace vt::platform
