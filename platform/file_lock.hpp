#pragma once
// An exclusive advisory lock on a file, held for the life of the object:
// several processes that take it on the same path never run their locked
// steps at once. The lock belongs to the open file, so it also excludes a
// second holder in the same process; it is released when the object goes
// (or the process ends), never inherited by programs it starts.
//
// Thread rules: any thread. Taking the lock blocks until it is granted.
#include <filesystem>
#include <string>

#include "platform/confined_dir.hpp"
#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

class FileLock {
 public:
  // Opens (creating it, owner-only, when missing) and locks `path`.
  [[nodiscard]] static SysResult<FileLock> exclusive(const std::filesystem::path& path);
  // The same on the entry `name` of `dir`; a link at the name is not
  // followed (ELOOP), so the lock never creates a file elsewhere.
  [[nodiscard]] static SysResult<FileLock> exclusive(const ConfinedDir& dir, const std::string& name);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vt::platform
