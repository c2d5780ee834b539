#include "runtime/url.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "runtime/text.hpp"

namespace vt {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}
}  // namespace

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::host_for_url() const { return host_is_ipv6 ? "[" + host + "]" : host; }

std::string Url::origin() const {
  std::string o = scheme + "://" + host_for_url();
  if (port && port != default_port(scheme)) o += ":" + std::to_string(*port);
  return o;
}

std::string Url::path_and_rest() const {
  std::string s = path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

Result<Url> parse_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return fail("URL holds a blank, a control character or a backslash");
  }
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) {
    // parse_absolute_uri refuses fragments; accept them through parse_uri.
    r = boost::urls::parse_uri(text);
    if (!r) return fail("invalid URL: " + r.error().message());
  }
  boost::urls::url_view u = *r;
  Url out;
  out.scheme = lower(u.scheme());
  out.has_authority = u.has_authority();
  out.has_userinfo = u.has_userinfo();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host_is_ipv6 = true;
    out.host = lower(u.host_address());
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return fail("invalid URL: unsupported host form");
  } else {
    out.host = lower(u.encoded_host());
  }
  if (u.has_port() && !u.port().empty()) {
    unsigned long long v = 0;
    std::string_view digits = u.port();
    if (digits.size() > 5) return fail("invalid URL: port out of range");
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return fail("invalid URL: port out of range");
    out.port = static_cast<std::uint16_t>(v);
  }
  out.path = std::string(u.encoded_path());
  // Boost.URL 1.81 reads a name that begins like an IPv4 address
  // ("127.0.0.1evil.com") as that address followed by a path without its
  // "/": the host would not be the one written.
  if (out.has_authority && !out.path.empty() && out.path.front() != '/') {
    return fail("invalid URL: the host cannot be read exactly");
  }
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

// ---------------------------------------------------------------- web addresses

namespace {

enum class Kind { Special, Ours };

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool unreserved(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
// RFC 3986 pchar without pct-encoded.
bool pchar(unsigned char c) { return unreserved(c) || sub_delim(c) || c == ':' || c == '@'; }

// A valid "%XX" at s[i].
bool escape_at(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
         is_hex(static_cast<unsigned char>(s[i + 2]));
}

// Appends `part`, keeping valid "%XX" and what `raw` allows, encoding the rest
// (a lone '%' too: the strict parser takes only valid escapes).
template <class Raw>
void encode_into(std::string& out, std::string_view part, Raw raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (escape_at(part, i)) {
      out += part.substr(i, 3);
      i += 2;
    } else if (c != '%' && raw(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path as WHATWG builds it: dot segments resolved, each segment encoded.
std::string web_path(std::string_view raw, Kind kind) {
  if (raw.empty()) return kind == Kind::Special ? "/" : "";
  std::vector<std::string_view> segs;
  raw.remove_prefix(1);  // the '/' that ended the authority
  for (;;) {
    auto slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(seg);
    }
    if (last) break;
    raw.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    encode_into(out, seg, pchar);
  }
  return out;
}

// WHATWG IPv4 number: decimal, octal after "0", hex after "0x"; "0x" alone is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    // Past 2^32 every position fails; saturate instead of overflowing.
    v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 33);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// WHATWG "ends in a number": such a host is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); })) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(static_cast<unsigned char>(c)); });
}

Result<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: bad IPv4 host");
  std::vector<std::uint64_t> n;
  for (auto p : parts) {
    auto v = ipv4_number(p);
    if (!v) return fail("invalid URL: bad IPv4 host");
    n.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < n.size(); ++i) {
    if (n[i] > 255) return fail("invalid URL: bad IPv4 host");
  }
  if (n.back() >= (std::uint64_t{1} << (8 * (5 - n.size())))) return fail("invalid URL: bad IPv4 host");
  std::uint64_t addr = n.back();
  for (std::size_t i = 0; i + 1 < n.size(); ++i) addr += n[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

// WHATWG IPv6 serialisation: lower-case hex, the first longest run of two or
// more zero pieces as "::".
std::string ipv6_text(const boost::urls::ipv6_address::bytes_type& b) {
  std::uint16_t p[8];
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && p[i] == 0) continue;
    ignore0 = false;
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", p[i]);
    if (i != 7) out += ':';
  }
  return out;
}

struct WebHost {
  std::string text;
  bool ipv6 = false;
};

Result<WebHost> web_host(std::string_view raw, Kind kind) {
  if (raw.starts_with('[')) {
    if (raw.size() < 2 || !raw.ends_with(']')) return fail("invalid URL: bad IPv6 host");
    auto a = boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!a) return fail("invalid URL: bad IPv6 host");
    return WebHost{ipv6_text(a->to_bytes()), true};
  }
  if (raw.empty()) return fail("invalid URL: no host");
  auto rfc_host_char = [](unsigned char c) { return unreserved(c) || sub_delim(c); };
  if (kind == Kind::Ours) {
    // An opaque host: the browser keeps it as written, escapes included.
    if (!std::all_of(raw.begin(), raw.end(), [&](char c) { return rfc_host_char(static_cast<unsigned char>(c)); })) {
      return fail("invalid URL: unsupported host");
    }
    return WebHost{std::string(raw), false};
  }
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (escape_at(raw, i)) {
      c = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(raw[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(raw[i + 2])));
      i += 2;
    }
    // Non-ASCII needs IDNA, which we do not do; '%' left over is forbidden.
    if (!rfc_host_char(c)) return fail("invalid URL: unsupported host");
    host += static_cast<char>(std::tolower(c));
  }
  if (ends_in_number(host)) {
    auto v4 = ipv4_host(host);
    if (!v4) return std::unexpected(v4.error());
    return WebHost{std::move(*v4), false};
  }
  return WebHost{std::move(host), false};
}

// Any number of leading zeros, value at most 65535; empty is "no port" (-1).
Result<int> web_port(std::string_view raw) {
  if (raw.empty()) return -1;
  int v = 0;
  for (char ch : raw) {
    if (!is_digit(static_cast<unsigned char>(ch))) return fail("invalid URL: bad port");
    v = v * 10 + (ch - '0');
    if (v > 65535) return fail("invalid URL: port out of range");
  }
  return v;
}

}  // namespace

std::string url_scheme(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return out;
    bool ok = is_alpha(c) || (!out.empty() && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    out += static_cast<char>(std::tolower(c));
  }
  return {};
}

Result<Url> parse_web_url(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return fail("URL holds a blank or a control character");
  }
  if (!text::valid_utf8(text)) return fail("URL is not valid UTF-8");

  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(text[0]))) {
    return fail("invalid URL: no scheme");
  }
  std::string scheme = lower(text.substr(0, colon));
  Kind kind;
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")
    kind = Kind::Special;
  else if (scheme == "vtapp" || scheme == "vtws")
    kind = Kind::Ours;
  else
    return fail("invalid URL: unsupported scheme");
  std::string_view rest = text.substr(colon + 1);

  std::string_view query_start = rest.substr(0, rest.find_first_of("?#"));
  if (kind == Kind::Special) {
    // WHATWG reads '\' before the query as '/'; the web view never hands one.
    if (query_start.find('\\') != std::string_view::npos) return fail("invalid URL: backslash before the query");
    // WHATWG skips any number of slashes before the authority here.
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return fail("invalid URL: no host");
    rest.remove_prefix(2);
  }

  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  bool has_userinfo = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    // An empty user name and password are no credentials to the browser.
    has_userinfo = !info.empty() && info != ":";
    authority.remove_prefix(at + 1);
  }
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    else if (authority[i] == ']')
      in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = web_host(authority.substr(0, port_colon), kind);
  if (!host) return std::unexpected(host.error());
  int port = -1;
  if (port_colon != std::string_view::npos) {
    auto p = web_port(authority.substr(port_colon + 1));
    if (!p) return std::unexpected(p.error());
    port = *p;
  }
  if (auto def = default_port(scheme); def && port == *def) port = -1;

  auto qf = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, qf);
  std::optional<std::string_view> query, fragment;
  if (qf != std::string_view::npos) {
    std::string_view tail = rest.substr(qf);
    auto hash = tail.find('#');
    if (tail.front() == '?') query = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    if (hash != std::string_view::npos) fragment = tail.substr(hash + 1);
  }

  std::string out = scheme + "://";
  out += host->ipv6 ? "[" + host->text + "]" : host->text;
  if (port >= 0) out += ":" + std::to_string(port);
  out += web_path(path, kind);
  if (query) {
    out += '?';
    // WHATWG also escapes "'" in the query of a special scheme.
    encode_into(out, *query, [&](unsigned char c) {
      return (pchar(c) || c == '/' || c == '?') && !(kind == Kind::Special && c == '\'');
    });
  }
  if (fragment) {
    out += '#';
    encode_into(out, *fragment, [](unsigned char c) { return pchar(c) || c == '/' || c == '?'; });
  }

  auto u = parse_url(out);
  if (!u) return fail("invalid URL: cannot be read exactly");
  u->host = std::move(host->text);  // an opaque host keeps its case
  u->host_is_ipv6 = host->ipv6;
  u->has_userinfo = has_userinfo;
  return u;
}

}  // namespace vt
