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
// `written`, when given, gets how many bytes went out, failure or not.
[[nodiscard]] SysResult<void> write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                                               std::size_t* written = nullptr);

// A broken pipe is an error value, never a signal that ends the client.
void ignore_sigpipe();

// Lines of a stream read through a buffer of kBufferBytes: everything up to
// and including the next LF; at the end the bytes left form a last line. A
// line longer than kMaxLineBytes comes as consecutive pieces of at most that
// many bytes, each cut before a UTF-8 character rather than inside one, so
// a stream without line feeds never grows the reader. Interrupted reads are
// repeated; a read error ends the stream like its end does.
class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its LF (if it had one), the next piece of a longer
  // line (without one), or none at the end.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  char buf_[kBufferBytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
  std::string carry_;  // the start of a character a piece was cut before
};

}  // namespace vt::host
