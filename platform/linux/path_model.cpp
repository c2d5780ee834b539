#include "platform/path_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/path_text.hpp"

namespace vt::platform {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

SysResult<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, FreeDeleter> r(::realpath(p.c_str(), nullptr));
  if (!r) return std::unexpected(SysError::last("realpath", p));
  return std::string(r.get());
}

SysResult<std::string> read_link(const std::string& p) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(SysError::last("readlink", p));
  // A target as long as the buffer may have been cut short.
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(SysError{"readlink", ENAMETOOLONG, p});
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string lexical_parent(const std::string& p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

SysResult<CanonicalPath> canonicalize_path(std::string_view text) {
  if (!is_path_text(text)) return std::unexpected(SysError{"path text", EINVAL, ""});
  std::string p = lexical_normalize(text);
  if (!is_absolute_path_text(p)) {
    auto cwd = real_path(".");
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    p = join_lexical(*cwd, p);
  }
  std::vector<std::string> tail;  // missing names, last first
  std::size_t hops = 0;
  for (;;) {
    auto real = real_path(p);
    if (real) {
      std::string out = std::move(*real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return CanonicalPath{std::move(out), tail.empty()};
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // The name is there but does not resolve: a link to nowhere (or a
      // loop) is judged on where it points; anything else is refused.
      if (!S_ISLNK(st.st_mode)) return std::unexpected(std::move(real.error()));
      if (++hops > kMaxLinkHops) return std::unexpected(SysError{"readlink", ELOOP, p});
      auto dest = read_link(p);
      if (!dest) return std::unexpected(std::move(dest.error()));
      if (is_absolute_path_text(*dest)) {
        p = lexical_normalize(*dest);
      } else {
        auto dir = real_path(lexical_parent(p));
        if (!dir) return std::unexpected(std::move(dir.error()));
        p = join_lexical(*dir, *dest);
      }
      continue;
    }
    // Only a name that is truly missing joins the tail; a name that cannot
    // be examined is refused rather than guessed at.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(SysError::last("lstat", p));
    if (p == "/") return std::unexpected(std::move(real.error()));
    std::size_t slash = p.rfind('/');
    tail.push_back(p.substr(slash + 1));
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

}  // namespace vt::platform
