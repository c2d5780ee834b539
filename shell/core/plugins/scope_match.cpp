#include "shell/core/plugins/scope_match.hpp"

#include <optional>
#include <system_error>

#include "platform/path_model.hpp"

namespace vt::shell::plugins {

namespace fs = std::filesystem;

namespace {

// Length of the set starting at p[i] == '[', or 0 when it is not closed.
std::size_t set_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j - i + 1 : 0;
}

bool set_hit(std::string_view set, unsigned char c) {
  // set = "[...]"
  std::string_view body = set.substr(1, set.size() - 2);
  bool negate = !body.empty() && body.front() == '!';
  if (negate) body.remove_prefix(1);
  bool hit = false;
  for (std::size_t k = 0; k < body.size(); ++k) {
    auto lo = static_cast<unsigned char>(body[k]);
    if (k + 2 < body.size() && body[k + 1] == '-') {
      auto hi = static_cast<unsigned char>(body[k + 2]);
      hit = hit || (c >= lo && c <= hi);
      k += 2;
    } else {
      hit = hit || c == lo;
    }
  }
  return hit != negate;
}

struct Segment {
  std::string text;
  bool literal = false;
};

bool segment_match(const Segment& p, std::string_view t) { return p.literal ? p.text == t : wildcard_match(p.text, t); }

// Segment-wise match with "**" over any number of segments (dynamic
// programming: constant patterns, but no exponential corner either).
bool segments_match(const std::vector<Segment>& p, const std::vector<std::string>& t) {
  const std::size_t n = p.size(), m = t.size();
  // ok[i][j]: p[i..] matches t[j..]
  std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
  ok[n][m] = 1;
  for (std::size_t i = n; i-- > 0;) {
    bool globstar = !p[i].literal && p[i].text == "**";
    for (std::size_t j = m + 1; j-- > 0;) {
      if (globstar) {
        ok[i][j] = ok[i + 1][j] || (j < m && ok[i][j + 1]);
      } else {
        ok[i][j] = j < m && segment_match(p[i], t[j]) && ok[i + 1][j + 1];
      }
    }
  }
  return ok[0][0] != 0;
}

std::vector<std::string> path_segments(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p.relative_path()) {
    if (!c.empty()) out.push_back(c.string());
  }
  return out;
}

std::vector<std::string_view> split_pattern(std::string_view pattern) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string_view::npos) j = pattern.size();
    if (j > i) out.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string_view> text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

bool wildcard_match(std::string_view p, std::string_view t) {
  // One backtrack point for the last "*": linear in practice.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star = pi++;
        mark = ti;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++ti;
        continue;
      }
      std::size_t len = c == '[' ? set_length(p, pi) : 0;
      if (len > 0) {
        if (set_hit(p.substr(pi, len), static_cast<unsigned char>(t[ti]))) {
          pi += len;
          ++ti;
          continue;
        }
      } else if (c == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool path_pattern_match(std::string_view pattern, const fs::path& target, const PathVars& vars) {
  std::vector<std::string_view> parts = split_pattern(pattern);
  std::vector<std::string> t = path_segments(target);
  auto tail = [&](std::size_t from, std::vector<Segment> segs) {
    for (std::size_t i = from; i < parts.size(); ++i) segs.push_back(Segment{std::string(parts[i]), false});
    return segs;
  };
  if (!parts.empty() && parts.front().starts_with('$')) {
    auto it = vars.find(parts.front().substr(1));
    if (it == vars.end()) return false;
    for (const fs::path& folder : it->second) {
      std::vector<Segment> segs;
      for (std::string& s : path_segments(folder)) segs.push_back(Segment{std::move(s), true});
      if (segments_match(tail(1, std::move(segs)), t)) return true;
    }
    return false;
  }
  return segments_match(tail(0, {}), t);
}

Result<fs::path> lexical_target(std::string_view text) {
  if (text.empty()) return fail("empty path");
  if (text.find('\0') != std::string_view::npos) return fail("path holds a NUL byte");
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) return fail("cannot make the path absolute: " + ec.message());
  p = p.lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p;
}

Result<fs::path> canonical_target(std::string_view text) {
  auto lexical = lexical_target(text);
  if (!lexical) return lexical;
  const fs::path& p = *lexical;
  std::error_code ec;

  fs::path cur = p.root_path();
  fs::path rel = p.relative_path();
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    fs::path next = cur / *it;
    fs::file_status st = fs::symlink_status(next, ec);
    if (st.type() == fs::file_type::not_found) {
      // Missing from here on: the rest are plain names below it.
      for (; it != rel.end(); ++it) cur /= *it;
      return cur;
    }
    if (ec) return fail("cannot inspect " + next.string() + ": " + ec.message());
    if (fs::is_symlink(st)) {
      fs::path resolved = fs::canonical(next, ec);
      if (ec) return fail("cannot resolve the link " + next.string() + ": " + ec.message());
      cur = std::move(resolved);
    } else {
      cur = std::move(next);
    }
  }
  return cur;
}

PathVars canonical_vars(const PathVars& vars) {
  PathVars out;
  for (const auto& [name, folders] : vars) {
    auto& into = out[name];
    for (const fs::path& f : folders) {
      if (auto c = canonical_target(f.string())) into.push_back(std::move(*c));
    }
  }
  return out;
}

namespace {

// The innermost "$NAME" folder that holds `canonical` among the allow values
// that match it; "/" when none does.
fs::path innermost_folder(const CallScopes& scopes, const fs::path& canonical, const PathVars& vars) {
  fs::path best = "/";
  for (const Json* v : scopes.allow_values()) {
    auto p = text_member(*v, "path");
    if (!p || !p->starts_with('$') || !path_pattern_match(*p, canonical, vars)) continue;
    auto it = vars.find(split_pattern(*p).front().substr(1));
    if (it == vars.end()) continue;
    for (const fs::path& folder : it->second) {
      if (platform::path_inside(canonical.string(), folder.string()) && folder.string().size() > best.string().size()) {
        best = folder;
      }
    }
  }
  return best;
}

}  // namespace

Result<ScopedPath> judge_scoped_path(const CallScopes& scopes, std::string_view text, const PathVars& vars) {
  auto canonical = canonical_target(text);
  if (!canonical || !scope_permits_path(scopes, *canonical, vars)) return fail(std::string());
  fs::path folder = innermost_folder(scopes, *canonical, vars);
  // The canonical folder had no link when it was judged, so none is followed.
  auto dir = platform::ConfinedDir::open_exact(folder.string(), platform::LinkRule::None);
  if (!dir) return fail(dir.error().text());
  const std::string target = canonical->string();
  const std::string base = folder.string();
  std::string rel = target.size() > base.size() ? target.substr(base.size() + (base.size() > 1 ? 1 : 0)) : "";
  return ScopedPath{std::move(*canonical), std::move(folder), std::move(*dir), std::move(rel)};
}

bool scope_permits_url(const CallScopes& scopes, std::string_view url) {
  for (const Json* v : scopes.deny_values()) {
    if (auto p = text_member(*v, "url"); p && wildcard_match(*p, url)) return false;
  }
  for (const Json* v : scopes.allow_values()) {
    if (auto p = text_member(*v, "url"); p && wildcard_match(*p, url)) return true;
  }
  return false;
}

bool scope_permits_path(const CallScopes& scopes, const fs::path& canonical, const PathVars& vars) {
  for (const Json* v : scopes.deny_values()) {
    if (auto p = text_member(*v, "path"); p && path_pattern_match(*p, canonical, vars)) return false;
  }
  for (const Json* v : scopes.allow_values()) {
    if (auto p = text_member(*v, "path"); p && path_pattern_match(*p, canonical, vars)) return true;
  }
  return false;
}

}  // namespace vt::shell::plugins
