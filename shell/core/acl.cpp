#include "shell/core/acl.hpp"

#include <algorithm>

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
  if (rest.size() < 2 || !rest.ends_with("/*")) return bad();
  std::string_view host = rest.substr(0, rest.size() - 2);
  if (host.ends_with(":*")) {
    p.any_port_ = true;
    host.remove_suffix(2);
  }
  if (host.empty()) return bad();
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return bad();
  }
  p.host_ = std::string(host);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  // A page address, as the web view hands it; one that cannot be read matches nothing.
  auto u = parse_web_url(url);
  if (!u || u->scheme != scheme_ || !u->has_authority || u->host_is_ipv6 || u->host != host_) return false;
  // A page address with credentials in it is never a page we serve.
  if (u->has_userinfo) return false;
  if (any_port_) return true;
  auto eff = u->effective_port();
  return eff && *eff == (scheme_ == "https" ? 443 : 80);
}

// ---------------------------------------------------------------- resolution

namespace {

// Sets nest at most this deep; deeper is taken for a cycle.
constexpr std::size_t kMaxSetDepth = 16;

struct Expanded {
  std::string manifest;
  const Permission* permission;
};

struct PermissionRef {
  std::string manifest;
  std::string identifier;
};

PermissionRef split_ref(std::string_view ref, std::string_view within) {
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(within), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

std::string ref_text(const PermissionRef& r) {
  return r.manifest == kAppManifestKey ? r.identifier : r.manifest + ":" + r.identifier;
}

[[nodiscard]] Status expand(const Manifests& manifests, const PermissionRef& ref, std::size_t depth,
                            std::vector<Expanded>& out) {
  if (depth > kMaxSetDepth) return fail("permission set `" + ref_text(ref) + "` nests too deep (a cycle?)");
  auto m = manifests.find(ref.manifest);
  if (m == manifests.end())
    return fail("unknown permission manifest `" + ref.manifest + "` in `" + ref_text(ref) + "`");
  const PermissionManifest& man = m->second;
  const PermissionSet* set = nullptr;
  if (ref.identifier == kDefaultSet) {
    if (!man.default_set) return fail("manifest `" + ref.manifest + "` has no default set");
    set = &*man.default_set;
  } else if (auto p = man.permissions.find(ref.identifier); p != man.permissions.end()) {
    out.push_back(Expanded{ref.manifest, &p->second});
    return {};
  } else if (auto s = man.sets.find(ref.identifier); s != man.sets.end()) {
    set = &s->second;
  } else {
    return fail("unknown permission `" + ref_text(ref) + "`");
  }
  for (const std::string& member : set->permissions) {
    if (auto st = expand(manifests, split_ref(member, ref.manifest), depth + 1, out); !st) return st;
  }
  return {};
}

void add_unique(std::vector<Json>& to, const std::vector<Json>& values) {
  for (const Json& v : values) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
  }
}

struct CompiledCapability {
  std::vector<std::optional<UrlPattern>> origins;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
};

[[nodiscard]] Result<CompiledCapability> compile_capability(const Capability& cap) {
  auto where = [&](const std::string& e) { return fail("capability `" + cap.identifier + "`: " + e); };
  if (cap.origins.empty()) return where("no origin");
  if (cap.windows.empty() && cap.webviews.empty()) return where("no window or web-view pattern");
  CompiledCapability c;
  for (const CapabilityOrigin& o : cap.origins) {
    if (!o.remote) {
      c.origins.emplace_back(std::nullopt);
      continue;
    }
    auto p = UrlPattern::compile(*o.remote);
    if (!p) return where(p.error());
    c.origins.emplace_back(std::move(*p));
  }
  for (const auto& [texts, into] : {std::pair{&cap.windows, &c.windows}, std::pair{&cap.webviews, &c.webviews}}) {
    for (const std::string& t : *texts) {
      auto g = Glob::compile(t);
      if (!g) return where(g.error());
      into->push_back(std::move(*g));
    }
  }
  return c;
}

}  // namespace

Result<Resolution> resolve_capabilities(const Manifests& manifests, std::span<const Capability> capabilities) {
  Resolution out;
  out.access.has_app_manifest = manifests.contains(kAppManifestKey);
  std::uint64_t next_scope = 1;
  for (const Capability& cap : capabilities) {
    auto compiled = compile_capability(cap);
    if (!compiled) return std::unexpected(compiled.error());
    for (const Grant& grant : cap.grants) {
      std::vector<Expanded> perms;
      if (auto st = expand(manifests, split_ref(grant.permission, kAppManifestKey), 0, perms); !st) {
        return fail("capability `" + cap.identifier + "`: " + st.error());
      }
      std::optional<std::uint64_t> scope_id;
      if (grant.scope) scope_id = next_scope;
      bool allows_any = false;
      for (const Expanded& e : perms) {
        const Permission& p = *e.permission;
        bool has_commands = !p.commands_allow.empty() || !p.commands_deny.empty();
        bool has_scope = p.scope_allow || p.scope_deny;
        if (has_commands && has_scope) {
          return fail("permission `" + ref_text({e.manifest, p.identifier}) + "` mixes commands and scope values");
        }
        if (has_scope) {
          Scope& g = out.scopes.global_scopes[e.manifest];
          if (p.scope_allow) add_unique(g.allow, *p.scope_allow);
          if (p.scope_deny) add_unique(g.deny, *p.scope_deny);
        }
        auto append = [&](auto& map, const std::vector<std::string>& commands) {
          for (const std::string& cmd : commands) {
            auto& list = map[cmd];
            for (const auto& origin : compiled->origins) {
              list.push_back(AccessEntry{origin, compiled->windows, compiled->webviews, scope_id});
            }
          }
        };
        append(out.access.allowed_commands, p.commands_allow);
        append(out.access.denied_commands, p.commands_deny);
        allows_any = allows_any || !p.commands_allow.empty();
      }
      if (grant.scope) {
        if (!allows_any)
          return fail("capability `" + cap.identifier + "`: scoped grant `" + grant.permission + "` allows no command");
        out.scopes.command_scopes.emplace(next_scope++, *grant.scope);
      }
    }
  }
  return out;
}

std::vector<const Json*> CallScopes::allow_values() const {
  std::vector<const Json*> out;
  for (const Scope* s : command) {
    for (const Json& v : s->allow) out.push_back(&v);
  }
  if (global != nullptr) {
    for (const Json& v : global->allow) out.push_back(&v);
  }
  return out;
}

std::vector<const Json*> CallScopes::deny_values() const {
  std::vector<const Json*> out;
  for (const Scope* s : command) {
    for (const Json& v : s->deny) out.push_back(&v);
  }
  if (global != nullptr) {
    for (const Json& v : global->deny) out.push_back(&v);
  }
  return out;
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
