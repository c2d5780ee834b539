#pragma once
// Crash-safe writes of small state files.
//
// write_file_atomic: a reader, or the next start after a crash or power loss,
// sees either the whole old file or the whole new one, never a truncated mix.
// The bytes go to a uniquely named temporary file in the target's folder, are
// flushed to disk, and the temporary file is renamed over the target; the
// folder is flushed afterwards so the rename itself survives. Two processes
// writing the same target are not coordinated: the last rename wins.
//
// A crash between creating the temporary file and the rename can leave a
// stray ".<name>.XXXXXX.tmp" beside the target; it is never read back, and
// remove_stale_temporaries clears such leftovers at the next start.
//
// Thread rules: every function may be called from any thread.
#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::platform {

inline constexpr std::filesystem::perms kOwnerOnlyFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kOwnerOnlyDir = std::filesystem::perms::owner_all;

struct AtomicWriteOptions {
  std::filesystem::perms mode = kOwnerOnlyFile;
  // Test seam: runs after the data is flushed and before the rename. A
  // failure it returns aborts the write; the temporary file is removed and
  // the target is left untouched.
  std::function<SysResult<void>()> before_rename;
};

// Replaces `path` with `bytes` atomically, the file getting `mode`. The
// folder must exist. Errors name the failing step and the path.
[[nodiscard]] SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                std::filesystem::perms mode = kOwnerOnlyFile);
[[nodiscard]] SysResult<void> write_file_atomic_with(const std::filesystem::path& path, std::string_view bytes,
                                                     const AtomicWriteOptions& opts);

enum class CreateOutcome { Created, AlreadyExisted };

// Publishes `bytes` at `path` only when nothing is there yet, atomically:
// racing creators end with exactly one of their files whole in place and
// every other creator gets AlreadyExisted (then reads what won). Needs a
// file system with hard links.
[[nodiscard]] SysResult<CreateOutcome> create_file_atomic_once(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               std::filesystem::perms mode = kOwnerOnlyFile);

// Creates `dir` with any missing parents; each folder created here gets
// `mode` (existing folders are left as they are).
[[nodiscard]] SysResult<void> create_dirs(const std::filesystem::path& dir,
                                          std::filesystem::perms mode = kOwnerOnlyDir);

// Removes the temporary files of write_file_atomic for `path` that a killed
// writer left behind (exactly ".<name>.XXXXXX.tmp", regular files, not
// links). Call it before this process writes `path`. Gives how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Takes away from an existing folder every permission beyond `mode` (a
// folder made by someone else, or by an earlier release, may be wider).
// A missing folder is no failure.
[[nodiscard]] SysResult<void> restrict_dir(const std::filesystem::path& dir,
                                           std::filesystem::perms mode = kOwnerOnlyDir);

}  // namespace vt::platform
