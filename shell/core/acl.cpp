#include "shell/core/acl.hpp"

#include "runtime/url.hpp"

namespace vt::shell {

namespace {

bool glob_match(std::string_view p, std::string_view s) {
  // Iterative matcher with one backtrack point: linear in practice.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("empty glob");
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') {
      return fail("unsupported glob syntax in `" + std::string(pattern) + "`");
    }
  }
  Glob g;
  g.text_ = std::string(pattern);
  return g;
}

bool Glob::matches(std::string_view s) const { return glob_match(text_, s); }

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto bad = [&] { return fail("unsupported URL pattern `" + std::string(pattern) + "`"); };
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return bad();
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = std::string(pattern.substr(0, sep));
  if (p.scheme_ != "http" && p.scheme_ != "https") return bad();
  std::string_view rest = pattern.substr(sep + 3);
  if (rest.size() < 2 || rest.substr(rest.size() - 2) != "/*") return bad();
  std::string_view authority = rest.substr(0, rest.size() - 2);
  auto colon = authority.rfind(':');
  std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  if (host.empty()) return bad();
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return bad();
  }
  p.host_ = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port == "*") {
      p.any_port_ = true;
    } else {
      unsigned long long v = 0;
      if (port.empty() || port.size() > 5) return bad();
      for (char c : port) {
        if (c < '0' || c > '9') return bad();
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (v > 65535) return bad();
      p.port_ = static_cast<std::uint16_t>(v);
    }
  }
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto u = parse_url(url);
  if (!u || u->scheme != scheme_ || !u->has_authority || u->host_is_ipv6 || u->host != host_) return false;
  if (u->has_userinfo) return false;
  if (any_port_) return true;
  auto eff = u->effective_port();
  std::uint16_t want = port_ ? *port_ : (scheme_ == "https" ? 443 : 80);
  return eff && *eff == want;
}

std::string Authority::not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

Result<std::vector<const AccessEntry*>> Authority::check(std::string_view key, const CallOrigin& from) const {
  if (access_.denied_commands.contains(key)) return fail(not_allowed_text(key));
  auto it = access_.allowed_commands.find(key);
  if (it == access_.allowed_commands.end()) return fail(not_allowed_text(key));
  std::vector<const AccessEntry*> selected;
  for (const AccessEntry& e : it->second) {
    bool origin_ok = e.remote ? (!from.local && e.remote->matches(from.page_url)) : from.local;
    if (!origin_ok) continue;
    bool label_ok = false;
    for (const Glob& g : e.webviews) label_ok = label_ok || g.matches(from.webview);
    for (const Glob& g : e.windows) label_ok = label_ok || g.matches(from.window);
    if (label_ok) selected.push_back(&e);
  }
  if (selected.empty()) return fail(not_allowed_text(key));
  return selected;
}

CallScopes Authority::scopes_for(std::string_view plugin, const std::vector<const AccessEntry*>& entries) const {
  CallScopes out;
  for (const AccessEntry* e : entries) {
    if (!e->scope_id) continue;
    auto s = scopes_.command_scopes.find(*e->scope_id);
    if (s != scopes_.command_scopes.end()) out.command.push_back(&s->second);
  }
  auto g = scopes_.global_scopes.find(plugin);
  if (g != scopes_.global_scopes.end()) out.global = &g->second;
  return out;
}

}  // namespace vt::shell
