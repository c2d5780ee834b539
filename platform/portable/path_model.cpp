// The path model's text operations, the same on every backend: nothing
// here but canonical_existing (through the backend's canonicalize_path)
// touches the file system.
#include "platform/path_model.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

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

}  // namespace

bool is_absolute_path_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

std::optional<std::string> absolute_path_text(std::string_view text) {
  std::string s = incoming_slashes(text::trim_unicode(text));
  if (!is_absolute_path_text(s)) return std::nullopt;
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
  std::string r = is_absolute_path_text(text) ? "/" : "";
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

SysResult<std::string> canonical_existing(std::string_view text) {
  auto c = canonicalize_path(text);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!c->existed) return std::unexpected(SysError{"realpath", ENOENT, std::string(text)});
  return std::move(c->path);
}

bool path_inside(std::string_view path, std::string_view base) {
  if (is_absolute_path_text(path) != is_absolute_path_text(base)) return false;
  auto p = names_of(path);
  auto b = names_of(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool path_equals(std::string_view a, std::string_view b) {
  return is_absolute_path_text(a) == is_absolute_path_text(b) && names_of(a) == names_of(b);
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
