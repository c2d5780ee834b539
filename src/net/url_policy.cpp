#include "src/net/url_policy.hpp"

#include <algorithm>

#include "runtime/text.hpp"

namespace vt::net {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The authority of "scheme://authority/...", without user information.
std::string_view host_port_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  std::string s = lower_ascii(text::trim_unicode(url));
  auto sep = s.find("://");
  if (sep == std::string::npos) return false;
  std::string_view scheme(s.data(), sep);
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") return false;
  std::string_view authority = host_port_of(std::string_view(s).substr(sep + 3));
  std::string_view host;
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    host = authority.substr(0, authority.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(host);
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::string loggable_url(std::string_view raw) {
  std::string_view cut = text::strip_query_fragment(raw);
  auto sep = cut.find("://");
  if (sep == std::string_view::npos) {
    // No authority: an opaque address shows only its scheme.
    auto colon = cut.find(':');
    return colon == std::string_view::npos ? std::string(cut) : std::string(cut.substr(0, colon + 1));
  }
  std::string scheme = lower_ascii(cut.substr(0, sep));
  std::string_view rest = cut.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\"));
  std::string_view path = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = std::string(cut.substr(0, sep + 3)) + std::string(authority);
  if (scheme == "vtws") return out + (path.empty() ? "" : "/…");
  return out + std::string(path);
}

}  // namespace vt::net
