#include "platform/open_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/fd.hpp"

namespace vt::platform {

namespace fs = std::filesystem;

namespace {

// The first bytes that name how the system would run a file.
constexpr std::size_t kHeadBytes = 4;

bool ends_with_desktop(const fs::path& p) {
  constexpr std::string_view kExt = ".desktop";
  const std::string name = p.filename().string();
  if (name.size() < kExt.size()) return false;
  for (std::size_t i = 0; i < kExt.size(); ++i) {
    char c = name[name.size() - kExt.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

SysResult<std::string> read_head(int fd, const fs::path& path) {
  std::array<char, kHeadBytes> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError::last("read", path.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf.data(), got);
}

}  // namespace

SysResult<OpenCheck> classify_for_open(const fs::path& given) {
  if (given.empty()) return std::unexpected(SysError{"open check", ENOENT, ""});
  std::error_code ec;
  fs::path target = fs::canonical(given, ec);
  if (ec) return std::unexpected(SysError{"realpath", ec.value(), given.string()});
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected(SysError::last("lstat", target.string()));
  if (S_ISDIR(st.st_mode)) return OpenCheck{OpenRisk::None, std::move(target), true};
  auto judged = [&](OpenRisk r) { return OpenCheck{r, std::move(target), false}; };
  if (ends_with_desktop(given) || ends_with_desktop(target)) return judged(OpenRisk::DesktopLauncher);
  // A device is never opened here, not even to read its head.
  if (!S_ISREG(st.st_mode)) return judged(OpenRisk::NotFileOrFolder);

  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(SysError::last("open", target.string()));
  // The descriptor is the file judged from here on, whatever the name holds now.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("fstat", target.string()));
  if (!S_ISREG(st.st_mode)) return judged(OpenRisk::NotFileOrFolder);
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return judged(OpenRisk::Executable);
  auto head = read_head(fd.get(), target);
  if (!head) return std::unexpected(std::move(head.error()));
  std::string_view h = *head;
  if (h.starts_with("\x7f"
                    "ELF") ||
      h.starts_with("#!"))
    return judged(OpenRisk::ProgramWithoutExecBit);
  return judged(OpenRisk::None);
}

}  // namespace vt::platform
