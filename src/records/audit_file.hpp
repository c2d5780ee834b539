#pragma once
// The audit log read as a stream: lines from its end backwards (the
// previous hash, the tail, the trim) or from its start forwards (the
// verification). No size of the file stops a reader, and none holds more
// than the line it is on. Lines split as audit_lines() splits them.
//
// Thread rules: a reader belongs to one thread. It reads the file as it is
// while it reads: a concurrent append or trim shows or not.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/confined_dir.hpp"
#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::records {

// The log's folder, opened beneath the data folder (the log's grandparent,
// a path the client chose) without following a link, and the log's name in
// it: whatever is planted at either name, nothing is read or written
// outside the data folder.
struct AuditFolder {
  platform::ConfinedDir dir;
  std::string name;
};
// `create` makes the folder (owner-only) when missing.
[[nodiscard]] SysResult<AuditFolder> open_audit_folder(const std::filesystem::path& log, bool create);

// Where a trim cuts the log: the offset the kept newest lines begin at.
struct AuditCut {
  std::uint64_t keep_from = 0;
};

// A longer line is read as an unparsable one, without being held.
inline constexpr std::size_t kAuditMaxLineBytes = std::size_t{16} << 20;

struct AuditLine {
  std::string text;  // empty when too long
  bool too_long = false;
  std::uint64_t offset = 0;  // where the line begins
};

class AuditLogReader {
 public:
  [[nodiscard]] static SysResult<AuditLogReader> open(const std::filesystem::path& log);
  [[nodiscard]] static SysResult<AuditLogReader> open(const AuditFolder& folder);

  std::uint64_t size() const { return size_; }
  // The log does not end with a line feed (a line cut short).
  bool ends_torn() const { return torn_; }

  // The line before the last one given (the first call: the last line);
  // none once the first line was given. `with_text` false reads only where
  // the line begins.
  [[nodiscard]] SysResult<std::optional<AuditLine>> previous(bool with_text = true);

  // Every line from the first, in order.
  [[nodiscard]] SysResult<void> each(const std::function<void(const AuditLine&)>& f);

  // Whether the log is due a trim and where it is cut: due once it holds
  // more than `due_lines` lines or more than `due_bytes` bytes; the cut
  // keeps the newest `keep_lines` lines that fit in `keep_bytes`. None when
  // it is not due, or the cut would keep everything (or nothing: a newest
  // line over `keep_bytes`). One backward pass over line feeds; it stops
  // as soon as the answer is known.
  [[nodiscard]] SysResult<std::optional<AuditCut>> trim_cut(std::size_t due_lines, std::uint64_t due_bytes,
                                                            std::size_t keep_lines, std::uint64_t keep_bytes);

  // Appends the bytes from `offset` to the end, as the log was opened, to
  // `out`.
  [[nodiscard]] SysResult<void> append_from(std::uint64_t offset, std::string& out);

 private:
  AuditLogReader(platform::UniqueFd fd, std::uint64_t size, bool torn);
  SysResult<std::optional<std::uint64_t>> newline_before(std::uint64_t end);
  SysResult<std::string> read_range(std::uint64_t from, std::uint64_t to);
  SysResult<void> read_into(std::uint64_t from, std::uint64_t to, std::string& out);

  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool torn_ = false;
  // The backward cursor: the next line ends before `end_` (exclusive).
  std::uint64_t end_ = 0;
  bool end_at_newline_ = false;  // a line feed follows `end_`
  bool done_ = false;
  std::string block_;  // the backward scan's buffer
};

}  // namespace vt::records
