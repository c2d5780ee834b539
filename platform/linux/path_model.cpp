#include "platform/path_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/path_text.hpp"
#include "runtime/text.hpp"

namespace vt::platform {

namespace {

// The names of a path: empty and "." names are no names.
std::vector<std::string_view> names_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view name = s.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(name);
    i = j + 1;
  }
  return out;
}

bool is_absolute(std::string_view s) { return !s.empty() && s.front() == '/'; }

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

std::optional<std::string> absolute_path_text(std::string_view text) {
  std::string s = incoming_slashes(text::trim_unicode(text));
  if (!is_absolute(s)) return std::nullopt;
  return s;
}

std::string incoming_slashes(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string lexical_normalize(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view name : names_of(text)) {
    if (name == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(name);
  }
  std::string r = is_absolute(text) ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  return r;
}

std::string join_lexical(std::string_view base, std::string_view relative) {
  std::string joined(base);
  joined += '/';
  joined += relative;
  return lexical_normalize(joined);
}

SysResult<CanonicalPath> canonicalize_path(std::string_view text) {
  if (!is_path_text(text)) return std::unexpected(SysError{"path text", EINVAL, ""});
  std::string p = lexical_normalize(text);
  if (!is_absolute(p)) {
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
      if (is_absolute(*dest)) {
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

SysResult<std::string> canonical_existing(std::string_view text) {
  auto c = canonicalize_path(text);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!c->existed) return std::unexpected(SysError{"realpath", ENOENT, std::string(text)});
  return std::move(c->path);
}

bool path_inside(std::string_view path, std::string_view base) {
  if (is_absolute(path) != is_absolute(base)) return false;
  auto p = names_of(path);
  auto b = names_of(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool path_equals(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && names_of(a) == names_of(b);
}

std::string parent_dir_of(std::string_view text) {
  std::size_t end = text.find_last_not_of('/');
  if (end == std::string_view::npos) return "";
  std::string_view t = text.substr(0, end + 1);
  std::size_t slash = t.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  std::string_view parent = t.substr(0, slash);
  // "//x" has no parent either: never "/" in any spelling.
  if (parent.find_first_not_of('/') == std::string_view::npos) return "";
  return std::string(parent);
}

std::string grant_root_of(std::string_view text) {
  std::size_t end = text.find_last_not_of('/');
  if (end == std::string_view::npos) return "";
  std::string_view t = text.substr(0, end + 1);
  std::size_t slash = t.rfind('/');
  std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  bool has_extension = name != ".." && dot != std::string_view::npos && dot != 0;
  if (has_extension) {
    std::string parent = parent_dir_of(text);
    if (!parent.empty()) return parent;
  }
  return std::string(t);
}

}  // namespace vt::platform
