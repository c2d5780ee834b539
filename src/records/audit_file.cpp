#include "src/records/audit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/small_file.hpp"

namespace vt::records {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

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

SysResult<AuditLogReader> AuditLogReader::open(const std::filesystem::path& log) {
  auto opened = platform::open_regular_file(log.string());
  if (!opened) return std::unexpected(opened.error());
  platform::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("stat", log.string()));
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

SysResult<std::string> AuditLogReader::read_range(std::uint64_t from, std::uint64_t to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = pread_some(fd_.get(), out.data() + got, out.size() - got, from + got, "read");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;  // cut shorter meanwhile
    got += *n;
  }
  out.resize(got);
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

SysResult<std::string> AuditLogReader::bytes_from(std::uint64_t offset) { return read_range(offset, size_); }

}  // namespace vt::records
