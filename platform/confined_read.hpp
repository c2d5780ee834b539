#pragma once
// A whole small file beneath a held folder, for a record the client reads
// at start: its last name is never followed, not even to a file that stays
// inside, and it is opened without blocking, so only the regular file that
// stands at the name itself is read.
//
// Thread rules: any thread; blocks for as long as the file system takes.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

// The bytes of the regular file `rel` beneath `dir`. A link at the last name
// fails (ELOOP), a FIFO or device (EINVAL) and a folder (EISDIR) before a
// byte is read; a file over `max_bytes` fails with EFBIG.
[[nodiscard]] SysResult<std::string> read_file_unfollowed(const ConfinedDir& dir, std::string_view rel,
                                                          std::size_t max_bytes);

}  // namespace vt::platform
