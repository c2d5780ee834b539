#include "runtime/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/error.hpp"

namespace vt {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string SysError::describe() const {
  std::string s = op;
  if (!path.empty()) s += " " + path;
  s += ": " + text();
  return s;
}

}  // namespace vt

namespace vt::text {

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// The code point of the valid n-byte sequence at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b(i) & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// Unicode White_Space.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Characters that do not show as themselves: controls, separators, Cf and
// the other Default_Ignorable_Code_Point ranges (Unicode 15), closed ranges
// in ascending order.
constexpr std::pair<char32_t, char32_t> kUnseen[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool unseen(char32_t c) {
  for (const auto& [lo, hi] : kUnseen) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}
}  // namespace

std::string visible_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[32];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    char32_t c = decode(s, i, n);
    if (c == 0x20 && i + 1 < s.size() && s[i + 1] == ' ') {
      // A run of spaces as its count: no blank stretch of a name can push
      // what follows it onto a line of its own.
      std::size_t end = s.find_first_not_of(' ', i);
      if (end == std::string_view::npos) end = s.size();
      std::snprintf(buf, sizeof buf, "\\u0020\u00D7%zu", end - i);
      out += buf;
      i = end;
      continue;
    }
    if (unseen(c) || (c != 0x20 && is_unicode_ws(c))) {
      std::snprintf(buf, sizeof buf, c > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Bytes of the escape visible_text wrote at `at` (a backslash), or 1.
std::size_t escape_length(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return 1;
  std::size_t n = s[at + 1] == 'u' ? 6 : s[at + 1] == 'U' ? 10 : s[at + 1] == 'x' ? 4 : 1;
  if (n == 6 && s.substr(at, 8) == "\\u0020\u00D7") {
    n = 8;
    while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
  }
  return std::min(n, s.size() - at);
}

// The start of the escape `at` falls inside, or `at`.
std::size_t escape_start(std::string_view s, std::size_t at) {
  for (std::size_t back = 1; back <= 16 && back <= at; ++back) {
    std::size_t b = at - back;
    if (s[b] == '\\' && b + escape_length(s, b) > at) return b;
  }
  return at;
}

// Byte offset of the `chars`th character (code point) of valid UTF-8 text.
std::size_t offset_of(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size() && chars > 0; --chars) i += std::max<std::size_t>(1, seq_len(s, i));
  return std::min(i, s.size());
}

}  // namespace

std::string shortened(std::string_view shown, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < shown.size(); ++count) i += std::max<std::size_t>(1, seq_len(shown, i));
  if (count <= max_chars || max_chars < 3) return std::string(shown);
  const std::size_t keep = max_chars - 1;  // room for the ellipsis
  std::size_t head = offset_of(shown, keep / 2);
  std::size_t tail = offset_of(shown, count - (keep - keep / 2));
  // An escape is kept whole or left out whole.
  head = escape_start(shown, head);
  if (std::size_t e = escape_start(shown, tail); e != tail) tail = e + escape_length(shown, e);
  return std::string(shown.substr(0, head)) + "\u2026" + std::string(shown.substr(tail));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = seq_len(s, 0);
    if (n == 0 || !is_unicode_ws(decode(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes back.
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    std::size_t n = seq_len(s, i);
    if (n != s.size() - i || !is_unicode_ws(decode(s, i, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t boundary_at_or_after(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  std::size_t i = at;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::string_view strip_query_fragment(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

std::string path_text(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool parse_u64(std::string_view s, unsigned long long& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (~0ULL - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace vt::text
