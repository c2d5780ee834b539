#pragma once
// An owned file descriptor, closed on destruction.
//
// Thread rules: a UniqueFd is owned by one thread at a time; `get` may be
// read from several while none of them resets it.
#include <string_view>
#include <utility>

namespace vt::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errors of close are not reported: the
  // descriptor is gone either way) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
// False on the first error, with errno as the write left it (a write that
// took nothing counts as EIO).
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace vt::platform
