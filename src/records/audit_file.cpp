#include "src/records/audit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/atomic_file.hpp"
#include "src/client/data_dir.hpp"

namespace vt::records {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 64 * 1024;
// The trim's count of line feeds reads in larger pieces: it passes over
// every byte of the newest lines at each append.
constexpr std::size_t kScanBlock = std::size_t{1} << 20;

SysResult<std::size_t> pread_some(int fd, char* into, std::size_t size, std::uint64_t at, const char* what) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError::last(what));
  }
}

}  // namespace

AuditLogReader::AuditLogReader(platform::UniqueFd fd, std::uint64_t size, bool torn)
    : fd_(std::move(fd)), size_(size), torn_(torn) {
  done_ = size_ == 0;
  end_at_newline_ = size_ > 0 && !torn_;
  end_ = end_at_newline_ ? size_ - 1 : size_;
}

SysResult<AuditFolder> open_audit_folder(const fs::path& log, bool create) {
  const fs::path folder = log.parent_path();
  fs::path data = folder.parent_path();
  if (data.empty()) data = ".";
  const std::string sub = folder.filename().string();
  // Beneath the data folder, as every writer in it.
  client::DataDir root = VT_TRY(client::DataDir::open(data, create));
  platform::ConfinedDir dir = VT_TRY(root.folder(sub, create));
  return AuditFolder{std::move(dir), log.filename().string()};
}

SysResult<AuditLogReader> AuditLogReader::open(const fs::path& log) {
  AuditFolder folder = VT_TRY(open_audit_folder(log, false));
  return open(folder);
}

SysResult<AuditLogReader> AuditLogReader::open(const AuditFolder& folder) {
  platform::UniqueFd fd = VT_TRY(folder.dir.open_read(folder.name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", folder.name));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool torn = false;
  if (size > 0) {
    char last = 0;
    auto n = pread_some(fd.get(), &last, 1, size - 1, "read");
    if (!n) return std::unexpected(n.error());
    torn = *n == 1 && last != '\n';
  }
  return AuditLogReader(std::move(fd), size, torn);
}

SysResult<void> AuditLogReader::read_into(std::uint64_t from, std::uint64_t to, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(to - from));
  std::size_t got = 0;
  while (at + got < out.size()) {
    auto n = pread_some(fd_.get(), out.data() + at + got, out.size() - at - got, from + got, "read");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;  // cut shorter meanwhile
    got += *n;
  }
  out.resize(at + got);
  return {};
}

SysResult<std::string> AuditLogReader::read_range(std::uint64_t from, std::uint64_t to) {
  std::string out;
  VT_TRY(read_into(from, to, out));
  return out;
}

SysResult<std::optional<std::uint64_t>> AuditLogReader::newline_before(std::uint64_t end) {
  block_.resize(kBlock);
  char* block = block_.data();
  while (end > 0) {
    std::uint64_t from = end > kBlock ? end - kBlock : 0;
    auto n = pread_some(fd_.get(), block, static_cast<std::size_t>(end - from), from, "read");
    if (!n) return std::unexpected(n.error());
    if (*n < end - from) return std::unexpected(SysError{"read", EIO, {}});  // shrunk under us
    if (const void* p = ::memrchr(block, '\n', *n)) {
      return from + static_cast<std::uint64_t>(static_cast<const char*>(p) - block);
    }
    end = from;
  }
  return std::nullopt;
}

SysResult<std::optional<AuditLine>> AuditLogReader::previous(bool with_text) {
  if (done_) return std::nullopt;
  auto nl = newline_before(end_);
  if (!nl) return std::unexpected(nl.error());
  AuditLine line;
  line.offset = *nl ? **nl + 1 : 0;
  std::uint64_t end = end_;
  const bool strip_cr = end_at_newline_;
  if (end - line.offset > kAuditMaxLineBytes) {
    line.too_long = true;
  } else if (with_text) {
    auto text = read_range(line.offset, end);
    if (!text) return std::unexpected(text.error());
    line.text = std::move(*text);
    if (strip_cr && line.text.ends_with('\r')) line.text.pop_back();
  }
  if (*nl) {
    end_ = **nl;
    end_at_newline_ = true;
  } else {
    done_ = true;
  }
  return line;
}

SysResult<void> AuditLogReader::each(const std::function<void(const AuditLine&)>& f) {
  std::string block(kBlock, '\0');
  AuditLine line;
  bool pending = false;  // bytes since the last line feed
  std::uint64_t at = 0;
  for (;;) {
    auto n = pread_some(fd_.get(), block.data(), block.size(), at, "read");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::string_view rest(block.data(), *n);
    while (!rest.empty()) {
      std::size_t cut = rest.find('\n');
      std::string_view part = rest.substr(0, cut);
      if (!line.too_long) {
        if (line.text.size() + part.size() > kAuditMaxLineBytes) {
          line.too_long = true;
          line.text.clear();
          line.text.shrink_to_fit();
        } else {
          line.text.append(part);
        }
      }
      pending = true;
      if (cut == std::string_view::npos) break;
      if (line.text.ends_with('\r')) line.text.pop_back();
      f(line);
      const std::uint64_t next = at + static_cast<std::uint64_t>(part.data() - block.data()) + cut + 1;
      line = AuditLine{};
      line.offset = next;
      pending = false;
      rest.remove_prefix(cut + 1);
    }
    at += *n;
  }
  if (pending) f(line);
  return {};
}

SysResult<std::optional<AuditCut>> AuditLogReader::trim_cut(std::size_t due_lines, std::uint64_t due_bytes,
                                                            std::size_t keep_lines, std::uint64_t keep_bytes) {
  if (size_ == 0) return std::nullopt;
  const bool due_by_size = size_ > due_bytes;
  // Lines that begin after a line feed, newest first; the first line of
  // the file begins at 0 and is met only when the scan gets there.
  std::size_t starts = 0;
  std::optional<std::uint64_t> keep_from;
  bool keep_done = false;
  auto take = [&](std::uint64_t start) {
    if (keep_done) return;
    if (size_ - start > keep_bytes) {
      keep_done = true;
    } else {
      keep_from = start;
      keep_done = starts + 1 >= keep_lines;
    }
  };
  std::string block(kScanBlock, '\0');
  std::uint64_t end = size_;
  while (end > 0) {
    const std::uint64_t from = end > kScanBlock ? end - kScanBlock : 0;
    auto n = pread_some(fd_.get(), block.data(), static_cast<std::size_t>(end - from), from, "read");
    if (!n) return std::unexpected(n.error());
    if (*n < end - from) return std::unexpected(SysError{"read", EIO, {}});  // shrunk under us
    std::size_t left = *n;
    while (const void* hit = ::memrchr(block.data(), '\n', left)) {
      left = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
      const std::uint64_t start = from + left + 1;
      if (start >= size_) continue;  // the line feed that ends the log begins nothing
      take(start);
      ++starts;
      // `starts` lines begin after a line feed, one more at 0: past due.
      if (keep_done && (due_by_size || starts >= due_lines)) {
        if (!keep_from) return std::nullopt;
        return AuditCut{*keep_from};
      }
    }
    end = from;
  }
  take(0);
  if (!due_by_size && starts + 1 <= due_lines) return std::nullopt;
  if (!keep_from || *keep_from == 0) return std::nullopt;
  return AuditCut{*keep_from};
}

SysResult<void> AuditLogReader::append_from(std::uint64_t offset, std::string& out) {
  return read_into(offset, size_, out);
}

}  // namespace vt::records
