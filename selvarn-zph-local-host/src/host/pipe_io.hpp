#pragma once
// The engine's pipes: a bounded writer for its standard input and a
// buffered line reader for its output.
//
// Thread rules: each object and descriptor is used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::host {

// Marks the client's end of a pipe non-blocking (the engine's end is a
// separate open file and stays as it was).
[[nodiscard]] SysResult<void> set_nonblocking(int fd);

// Writes all of `bytes` to the non-blocking `fd`: partial writes are
// continued, interrupted ones repeated, a full pipe waited for until
// `limit` has passed since the call (then ETIMEDOUT). A closed reader is
// EPIPE (SIGPIPE is ignored process-wide by then; see ignore_sigpipe).
[[nodiscard]] SysResult<void> write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

// A broken pipe is an error value, never a signal that ends the client.
void ignore_sigpipe();

// Lines of a stream read through a buffer of kBufferBytes: everything up to
// and including the next LF, however long; at the end the bytes left form
// a last line. Interrupted reads are repeated; a read error ends the
// stream like its end does.
class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its LF (if it had one), or none at the end.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  char buf_[kBufferBytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

}  // namespace vt::host
