#include "runtime/semver.hpp"

#include <compare>
#include <limits>

namespace vt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

Result<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return fail("empty version number");
  if (s.size() > 1 && s.front() == '0') return fail("leading zero in `" + std::string(s) + "`");
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return fail("not a number: `" + std::string(s) + "`");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail("version number too large");
    v = v * 10 + d;
  }
  return v;
}

Status identifiers(std::string_view s, bool numeric_rule) {
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find('.', i);
    std::string_view id = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (id.empty()) return fail("empty identifier");
    bool all_digits = true;
    for (char c : id) {
      if (!ident_char(c)) return fail("bad character in `" + std::string(id) + "`");
      all_digits = all_digits && is_digit(c);
    }
    if (numeric_rule && all_digits && id.size() > 1 && id.front() == '0') {
      return fail("leading zero in `" + std::string(id) + "`");
    }
    if (j == std::string_view::npos) return {};
    i = j + 1;
  }
}

// Pre-release identifiers in order: numeric ones by value and below
// alphanumeric ones, those in byte order; a shorter list that is a prefix
// is lower.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  while (true) {
    std::size_t ia = a.find('.'), ib = b.find('.');
    std::string_view x = a.substr(0, ia), y = b.substr(0, ib);
    bool nx = !x.empty(), ny = !y.empty();
    for (char c : x) nx = nx && is_digit(c);
    for (char c : y) ny = ny && is_digit(c);
    std::strong_ordering o = std::strong_ordering::equal;
    if (nx && ny) {
      // No leading zeros: the longer number is the larger one.
      o = x.size() <=> y.size();
      if (o == 0) o = x <=> y;
    } else if (nx != ny) {
      o = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = x <=> y;
    }
    if (o != 0) return o;
    bool more_a = ia != std::string_view::npos, more_b = ib != std::string_view::npos;
    if (!more_a || !more_b) return more_a <=> more_b;
    a = a.substr(ia + 1);
    b = b.substr(ib + 1);
  }
}

}  // namespace

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // A pre-release is below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_pre(a.pre, b.pre);
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](const std::string& why) { return fail("invalid version `" + std::string(text) + "`: " + why); };
  std::string_view core = text;
  std::string_view build, pre;
  bool has_build = false, has_pre = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    std::size_t j = core.find('.', i);
    if ((k < 2) != (j != std::string_view::npos)) return bad("needs exactly three numbers");
    auto n = number(core.substr(i, k < 2 ? j - i : std::string_view::npos));
    if (!n) return bad(n.error());
    *parts[k] = *n;
    i = j + 1;
  }
  if (has_pre) {
    if (auto st = identifiers(pre, true); !st) return bad("pre-release: " + st.error());
    v.pre = std::string(pre);
  }
  if (has_build) {
    if (auto st = identifiers(build, false); !st) return bad("build metadata: " + st.error());
    v.build = std::string(build);
  }
  return v;
}

}  // namespace vt
