#include "src/net/url_policy.hpp"

#include <algorithm>

#include "runtime/text.hpp"
#include "runtime/url.hpp"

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

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool valid_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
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
  // Only a scheme right at the start counts: a "://" further on may sit
  // inside the data of an opaque address.
  const auto colon = cut.find(':');
  if (colon == std::string_view::npos) return std::string(cut);
  const std::string_view scheme = cut.substr(0, colon);
  if (!valid_scheme(scheme) || !cut.substr(colon + 1).starts_with("//")) {
    // No authority: an opaque address (data:, blob:, mailto:) shows only its scheme.
    return std::string(cut.substr(0, colon + 1));
  }
  std::string_view rest = cut.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\"));
  std::string_view path = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out = std::string(cut.substr(0, colon + 3)) + std::string(authority);
  if (lower_ascii(scheme) == "vtws") return out + (path.empty() ? "" : "/…");
  return out + std::string(path);
}

NavVerdict navigation_verdict(std::string_view url, const NavRules& rules) {
  auto u = parse_web_url(url);
  if (!u) {
    // Other schemes (about:, data:, blob:, vtapp:) are the web view's to
    // judge; a web page we cannot read never gets the window.
    const std::string scheme = url_scheme(url);
    return scheme == "http" || scheme == "https" ? NavVerdict::Block : NavVerdict::Window;
  }
  if (u->scheme != "http" && u->scheme != "https") return NavVerdict::Window;
  // User information never belongs to our pages: such an address goes out.
  if (u->has_userinfo) return NavVerdict::Browser;
  const std::string& host = u->host;
  std::string_view prod = rules.production_host;
  if (!prod.empty() && (host == prod || (host.size() > prod.size() && host.ends_with(prod) &&
                                         host[host.size() - prod.size() - 1] == '.'))) {
    return NavVerdict::Window;
  }
  if (is_loopback_host(host)) {
    // A foreign local server must not get the window that holds the
    // client's commands: only the configured control plane's origin, or
    // dev mode.
    if (rules.dev_mode) return NavVerdict::Window;
    if (rules.configured_origin && *rules.configured_origin == u->origin()) return NavVerdict::Window;
  }
  return NavVerdict::Browser;
}

}  // namespace vt::net
