#pragma once
// The one reading loop for files the client reads whole: only a regular
// file, only up to the caller's limit, with the memory failure of a huge
// file reported as ENOMEM rather than thrown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::platform::detail {

// The errno of reading an item of this type; 0 for a regular file.
inline int not_regular_err(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISDIR(mode)) return EISDIR;
  return EINVAL;
}

// Reads the open regular file `fd` whole into a `Buf` (a byte string or
// vector). `label` names it in errors.
template <class Buf>
[[nodiscard]] SysResult<Buf> read_open_regular(int fd, std::size_t max_bytes, const std::string& label) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError::last("fstat", label));
  if (int err = not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, label});
  // Files that report no size (/proc) are judged by what they yield.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(SysError{"read", EFBIG, label});
  }
  try {
    Buf out;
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
    // A file too large to hold is a failure to report, not to throw.
    return std::unexpected(SysError{"read", ENOMEM, label});
  } catch (const std::length_error&) {
    return std::unexpected(SysError{"read", ENOMEM, label});
  }
}

// The size of one read of `read_open_pieces`: a multiple of three, so a
// base64 encoder behind it carries nothing from piece to piece.
inline constexpr std::size_t kPieceBytes = std::size_t{3} << 16;

// Reads the open regular file `fd` as read_open_regular does, handing its
// bytes to `sink` (a PieceSink) in pieces of at most kPieceBytes: the
// number of bytes read. The sink's memory failure is reported as ENOMEM.
template <class Sink>
[[nodiscard]] SysResult<std::uint64_t> read_open_pieces(int fd, std::size_t max_bytes, const std::string& label,
                                                        Sink& sink) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError::last("fstat", label));
  if (int err = not_regular_err(st.st_mode); err != 0) return std::unexpected(SysError{"read", err, label});
  const std::uint64_t reported = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (reported > max_bytes) return std::unexpected(SysError{"read", EFBIG, label});
  try {
    sink.expect(reported);
    std::string piece(std::min(kPieceBytes, std::max<std::size_t>(reported + 1, 4096)), '\0');
    std::uint64_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SysError::last("read", label));
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
      if (got > max_bytes) return std::unexpected(SysError{"read", EFBIG, label});
      sink.take(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return got;
  } catch (const std::bad_alloc&) {
    return std::unexpected(SysError{"read", ENOMEM, label});
  } catch (const std::length_error&) {
    return std::unexpected(SysError{"read", ENOMEM, label});
  }
}

}  // namespace vt::platform::detail
