#include "deploy_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::host::deploy_io {

namespace {

// Regular files only: a folder, device or pipe is no file to compare or
// hash (O_NONBLOCK keeps a pipe without writer from holding the open).
platform::UniqueFd open_read(const std::filesystem::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Up to `cap` bytes into `buf`, short only at the end of the file; -1 on
// a read error (a folder reads as EISDIR).
ssize_t read_full(int fd, char* buf, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  auto fd = open_read(p);
  if (!fd) return std::nullopt;
  std::string out;
  std::array<char, kChunk> buf{};
  for (;;) {
    ssize_t n = read_full(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < buf.size()) return out;
  }
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto fa = open_read(a);
  auto fb = open_read(b);
  if (!fa || !fb) return false;
  std::array<char, kChunk> ba{};
  std::array<char, kChunk> bb{};
  for (;;) {
    ssize_t na = read_full(fa.get(), ba.data(), ba.size());
    ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
    if (na < 0 || nb < 0 || na != nb) return false;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (static_cast<std::size_t>(na) < ba.size()) return true;
  }
}

}  // namespace vt::host::deploy_io
