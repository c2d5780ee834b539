#include "shell/core/acl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::shell {
namespace {

Permission allow(std::string id, std::vector<std::string> commands) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_allow = std::move(commands);
  return p;
}

Permission deny(std::string id, std::vector<std::string> commands) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_deny = std::move(commands);
  return p;
}

void put(PermissionManifest& m, Permission p) { m.permissions.emplace(p.identifier, std::move(p)); }

Scope url_scope(std::string allow_pattern) { return Scope{{Json{{"url", std::move(allow_pattern)}}}, {}}; }

// A tiny vocabulary: an application manifest, a plugin "p" with a
// scope-only permission in its default set, and "q" whose default set
// reaches into "p".
Manifests fixture_manifests() {
  Manifests ms;
  PermissionManifest app;
  put(app, allow("allow-a", {"a"}));
  put(app, deny("deny-a", {"a"}));
  put(app, allow("allow-b", {"b"}));
  ms.emplace(std::string(kAppManifestKey), std::move(app));

  PermissionManifest p;
  put(p, allow("allow-x", {"p.x"}));
  put(p, allow("allow-y", {"p.y"}));
  Permission urls;
  urls.identifier = "urls";
  urls.scope_allow = std::vector<Json>{Json{{"url", "u:*"}}};
  urls.scope_deny = std::vector<Json>{Json{{"url", "u:bad"}}};
  put(p, std::move(urls));
  p.default_set = PermissionSet{"default", "", {"allow-x", "urls"}};
  p.sets.emplace("both", PermissionSet{"both", "", {"allow-x", "allow-y"}});
  p.sets.emplace("loop1", PermissionSet{"loop1", "", {"loop2"}});
  p.sets.emplace("loop2", PermissionSet{"loop2", "", {"loop1"}});
  ms.emplace("p", std::move(p));

  PermissionManifest q;
  put(q, allow("allow-z", {"q.z"}));
  Permission mixed = allow("mixed", {"q.m"});
  mixed.scope_allow = std::vector<Json>{Json{{"url", "m:*"}}};
  put(q, std::move(mixed));
  q.default_set = PermissionSet{"default", "", {"p:default", "allow-z"}};
  ms.emplace("q", std::move(q));

  ms.emplace("r", PermissionManifest{});
  return ms;
}

std::vector<Capability> fixture_capabilities() {
  Capability c1;
  c1.identifier = "c1";
  c1.windows = {"w"};
  c1.origins = {CapabilityOrigin::local(), CapabilityOrigin::matching("https://h.test/*")};
  c1.grants = {Grant::plain("allow-a"), Grant::plain("p:default"), Grant::scoped("p:allow-y", url_scope("s1:*"))};

  Capability c2;
  c2.identifier = "c2";
  c2.windows = {"w*"};
  c2.webviews = {"v"};
  c2.origins = {CapabilityOrigin::matching("http://127.0.0.1:*/*")};
  c2.grants = {Grant::plain("p:both"), Grant::scoped("q:default", url_scope("s2:*")), Grant::plain("deny-a")};
  return {c1, c2};
}

struct EntryView {
  std::optional<std::string> remote;
  std::optional<std::uint64_t> scope;
  bool operator==(const EntryView&) const = default;
};

std::vector<EntryView> view(const std::vector<AccessEntry>& list) {
  std::vector<EntryView> out;
  for (const AccessEntry& e : list) {
    out.push_back(EntryView{e.remote ? std::optional<std::string>(e.remote->text()) : std::nullopt, e.scope_id});
  }
  return out;
}

TEST(AclResolution, FixtureGivesEntriesInGrantAndOriginOrderWithoutMerging) {
  auto r = resolve_capabilities(fixture_manifests(), fixture_capabilities());
  ASSERT_TRUE(r) << r.error();
  const auto& allowed = r->access.allowed_commands;
  std::vector<std::string> keys;
  for (const auto& [k, _] : allowed) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "p.x", "p.y", "q.z"}));  // allow-b is granted by nobody

  const std::string h = "https://h.test/*", lo = "http://127.0.0.1:*/*";
  EXPECT_EQ(view(allowed.at("a")), (std::vector<EntryView>{{std::nullopt, {}}, {h, {}}}));
  // p:default from c1, p:both from c2, then q:default (reaching p:default) with its scope.
  EXPECT_EQ(view(allowed.at("p.x")), (std::vector<EntryView>{{std::nullopt, {}}, {h, {}}, {lo, {}}, {lo, 2}}));
  EXPECT_EQ(view(allowed.at("p.y")), (std::vector<EntryView>{{std::nullopt, 1}, {h, 1}, {lo, {}}}));
  EXPECT_EQ(view(allowed.at("q.z")), (std::vector<EntryView>{{lo, 2}}));
  EXPECT_EQ(view(r->access.denied_commands.at("a")), (std::vector<EntryView>{{lo, {}}}));
  EXPECT_EQ(r->access.denied_commands.size(), 1u);
  EXPECT_TRUE(r->access.has_app_manifest);

  ASSERT_EQ(r->scopes.command_scopes.size(), 2u);
  EXPECT_EQ(r->scopes.command_scopes.at(1), url_scope("s1:*"));
  EXPECT_EQ(r->scopes.command_scopes.at(2), url_scope("s2:*"));
  // Granted twice (directly and through q), kept once.
  ASSERT_EQ(r->scopes.global_scopes.size(), 1u);
  EXPECT_EQ(r->scopes.global_scopes.at("p"), (Scope{{Json{{"url", "u:*"}}}, {Json{{"url", "u:bad"}}}}));

  const AccessEntry& e = allowed.at("p.x")[2];
  ASSERT_EQ(e.windows.size(), 1u);
  EXPECT_EQ(e.windows[0].text(), "w*");
  ASSERT_EQ(e.webviews.size(), 1u);
  EXPECT_EQ(e.webviews[0].text(), "v");
}

TEST(AclResolution, RefusesWhatItCannotResolve) {
  struct Case {
    const char* grant;
    bool scoped;
    const char* error_part;
  };
  const Case cases[] = {
      {"allow-c", false, "unknown permission `allow-c`"},
      {"Allow-a", false, "unknown permission `Allow-a`"},
      {"allow_a", false, "unknown permission `allow_a`"},
      {"zz:allow-x", false, "unknown permission manifest `zz`"},
      {"p:allow-X", false, "unknown permission `p:allow-X`"},
      {"p:loop1", false, "nests too deep"},
      {"q:mixed", false, "mixes commands and scope values"},
      {"r:default", false, "manifest `r` has no default set"},
      {"p:urls", true, "allows no command"},
  };
  for (const Case& c : cases) {
    Capability cap;
    cap.identifier = "cap";
    cap.windows = {"w"};
    cap.origins = {CapabilityOrigin::local()};
    cap.grants = {c.scoped ? Grant::scoped(c.grant, url_scope("x:*")) : Grant::plain(c.grant)};
    auto r = resolve_capabilities(fixture_manifests(), std::vector<Capability>{cap});
    ASSERT_FALSE(r) << c.grant;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.grant << ": " << r.error();
  }
}

TEST(AclResolution, RefusesPatternsOutsideTheSupportedForms) {
  const char* origins[] = {
      "https://h.test:8443/*",
      "https://h.test:443/*",
      "ftp://h.test/*",
      "https://*.h.test/*",
      "https://H.test/*",
      "https://h.test/a/*",
      "https://h.test",
      "https://u@h.test/*",
      "https://[::1]/*",
      "http://:*/*",
      "https://h.test/*?x",
      "h.test/*",
      "",
  };
  for (const char* o : origins) {
    Capability cap{"cap", {"w"}, {}, {CapabilityOrigin::matching(o)}, {Grant::plain("allow-a")}};
    EXPECT_FALSE(resolve_capabilities(fixture_manifests(), std::vector<Capability>{cap})) << o;
  }
  for (const char* w : {"w[", "", "w{a,b}", "w\\x"}) {
    Capability cap{"cap", {w}, {}, {CapabilityOrigin::local()}, {Grant::plain("allow-a")}};
    EXPECT_FALSE(resolve_capabilities(fixture_manifests(), std::vector<Capability>{cap})) << w;
  }
  Capability no_origin{"cap", {"w"}, {}, {}, {Grant::plain("allow-a")}};
  Capability no_label{"cap", {}, {}, {CapabilityOrigin::local()}, {Grant::plain("allow-a")}};
  EXPECT_FALSE(resolve_capabilities(fixture_manifests(), std::vector<Capability>{no_origin}));
  EXPECT_FALSE(resolve_capabilities(fixture_manifests(), std::vector<Capability>{no_label}));
}

TEST(AclUrlPattern, ParsesPageAddressesAsTheBrowserReadsThem) {
  auto prod = UrlPattern::compile("https://h.test/*");
  auto loop = UrlPattern::compile("http://127.0.0.1:*/*");
  ASSERT_TRUE(prod && loop);
  struct Case {
    const char* url;
    bool prod, loop;
  };
  const Case cases[] = {
      {"https://h.test/", true, false},
      {"https://h.test:443/x?y#z", true, false},
      {"https://h.test", true, false},
      {"https://H.TEST/index.html", true, false},
      {"https://h.test:8443/", false, false},
      {"https://sub.h.test/", false, false},
      {"https://h.test.evil/", false, false},
      {"http://h.test/", false, false},
      {"https://user@h.test/", false, false},
      {"https://h.test/a b", false, false},
      {"https://h.test\\@evil/", false, false},
      {"blob:https://h.test/1", false, false},
      {"not a url", false, false},
      {"", false, false},
      {"http://127.0.0.1:8080/", false, true},
      {"http://127.0.0.1/", false, true},
      {"http://127.0.0.1:1/app", false, true},
      {"https://127.0.0.1/", false, false},
      {"http://127.0.0.2/", false, false},
      {"http://[::1]:8080/", false, false},
      {"http://2130706433/", false, true},  // the browser's 127.0.0.1
      {"http://127.0.0.1.:8080/", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prod->matches(c.url), c.prod) << c.url;
    EXPECT_EQ(loop->matches(c.url), c.loop) << c.url;
  }
}

TEST(AclUrlPattern, TakesTheWebViewsCanonicalForms) {
  auto www = UrlPattern::compile("https://www.example.org/*");
  auto any_port = UrlPattern::compile("https://www.example.org:*/*");
  ASSERT_TRUE(www && any_port);
  struct Case {
    const char* url;
    bool www, any_port;
  };
  const Case cases[] = {
      // Raw in WHATWG's form, refused by a strict RFC 3986 parser.
      {"https://www.example.org/?a[]=1", true, true},
      {"https://www.example.org/a|b", true, true},
      {"https://www.example.org/?q=a^b", true, true},
      {"https://www.example.org/p?q={`}#f[1]", true, true},
      {"HTTPS://WWW.EXAMPLE.ORG/", true, true},
      {"https://www.exam%70le.org/", true, true},
      {"https://www.example.org:443/", true, true},
      {"https://www.example.org:8443/", false, true},
      // Credentials in a page address are never a page we serve.
      {"https://user@www.example.org/", false, false},
      {"https://user:pw@www.example.org/?a[]=1", false, false},
      // Another host as the browser sees it.
      {"https://www.example.org./", false, false},
      {"https://[::1]/", false, false},
      {"https://www.example.org%2f@evil.test/", false, false},
      {"https://www.example.org\\@evil.test/", false, false},
      {"https://www.example.org/a b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(www->matches(c.url), c.www) << c.url;
    EXPECT_EQ(any_port->matches(c.url), c.any_port) << c.url;
  }
}

TEST(AclGlob, IsCaseSensitiveOverWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false}, {"main", " main", false},
      {"main", "", false},    {"w*", "w", true},       {"w*", "wx", true},       {"w*", "xw", false},
      {"m?in", "main", true}, {"m?in", "min", false},  {"*", "", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

class AclCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = resolve_capabilities(fixture_manifests(), fixture_capabilities());
    ASSERT_TRUE(r) << r.error();
    authority = Authority(std::move(r->access), std::move(r->scopes));
  }
  static CallOrigin remote(std::string window, std::string url, std::string webview = "") {
    return CallOrigin{std::move(window), std::move(webview), std::move(url), false};
  }
  static CallOrigin local(std::string window) { return CallOrigin{std::move(window), "", "vtapp://localhost/", true}; }

  Authority authority;
};

TEST_F(AclCheck, DeniedMapWinsOverEveryAllowedEntry) {
  // "a" is allowed to the local "w" window by c1 and denied by c2.
  auto r = authority.check("a", local("w"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command a not allowed by ACL");
}

TEST_F(AclCheck, SelectsMatchingEntriesInListOrder) {
  struct Case {
    const char* key;
    CallOrigin from;
    std::vector<std::optional<std::uint64_t>> scopes;  // of the selected entries; empty: refused
  };
  const Case cases[] = {
      {"p.x", local("w"), {std::nullopt}},
      {"p.x", remote("w", "https://h.test/page"), {std::nullopt}},
      {"p.x", remote("wide", "http://127.0.0.1:9/"), {std::nullopt, 2}},
      {"p.x", remote("nope", "http://127.0.0.1:9/", "v"), {std::nullopt, 2}},  // web-view label matches
      {"p.x", remote("W", "http://127.0.0.1:9/"), {}},
      {"p.x", remote("w", "http://localhost:9/"), {}},
      {"p.x", remote("w", "vtapp://localhost/"), {}},  // a remote entry never takes the local page by address
      {"p.y", local("w"), {1}},
      {"p.y", local("w2"), {}},
      {"q.z", local("w"), {}},
      {"b", local("w"), {}},
      {"P.x", local("w"), {}},
      {"p.x ", local("w"), {}},
  };
  for (const Case& c : cases) {
    auto r = authority.check(c.key, c.from);
    if (c.scopes.empty()) {
      ASSERT_FALSE(r) << c.key << " from " << c.from.window << " " << c.from.page_url;
      EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
      continue;
    }
    ASSERT_TRUE(r) << c.key << " from " << c.from.window << " " << c.from.page_url;
    std::vector<std::optional<std::uint64_t>> got;
    for (const AccessEntry* e : *r) got.push_back(e->scope_id);
    EXPECT_EQ(got, c.scopes) << c.key << " from " << c.from.window << " " << c.from.page_url;
  }
}

TEST_F(AclCheck, ScopesForJoinCommandScopesThenThePluginsGlobalScope) {
  auto r = authority.check("p.x", remote("wide", "http://127.0.0.1:9/"));
  ASSERT_TRUE(r);
  CallScopes s = authority.scopes_for("p", *r);
  ASSERT_EQ(s.command.size(), 1u);  // the unscoped entry contributes nothing
  ASSERT_NE(s.global, nullptr);
  std::vector<Json> allow, deny;
  for (const Json* v : s.allow_values()) allow.push_back(*v);
  for (const Json* v : s.deny_values()) deny.push_back(*v);
  EXPECT_EQ(allow, (std::vector<Json>{Json{{"url", "s2:*"}}, Json{{"url", "u:*"}}}));
  EXPECT_EQ(deny, (std::vector<Json>{Json{{"url", "u:bad"}}}));

  CallScopes other = authority.scopes_for("q", *r);
  EXPECT_EQ(other.global, nullptr);
  EXPECT_EQ(other.allow_values().size(), 1u);
}

}  // namespace
}  // namespace vt::shell
