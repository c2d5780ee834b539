#include "runtime/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace vt {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string Url::host_for_url() const { return host_is_ipv6 ? "[" + host + "]" : host; }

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
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace vt
