#pragma once
// The access authority: which window and page origin may call which command
// key, and the scopes a granted call carries to a plugin command.
//
// Built once before the shell exists, immutable afterwards, read from any
// thread without a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace vt::shell {

using Json = nlohmann::json;

// Case-sensitive glob over labels: "*" any run, "?" one character.
class Glob {
 public:
  [[nodiscard]] static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view s) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The URL-pattern forms the capabilities use, parsed strictly:
//   scheme "://" host "/*"       the scheme's default port only
//   scheme "://" host ":*/*"     any port
// with scheme http or https and a literal lower-case host; any path, query
// and fragment. A pattern outside these forms fails to compile.
class UrlPattern {
 public:
  [[nodiscard]] static Result<UrlPattern> compile(std::string_view pattern);
  // `url` is a page address as the web view gives it (parse_web_url: scheme,
  // host and port as the browser sees them). Unparsable addresses, user
  // information and IPv6 hosts match nothing.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  bool any_port_ = false;
};

struct AccessEntry {
  // nullopt: local origin only.
  std::optional<UrlPattern> remote;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedAccess {
  bool has_app_manifest = true;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied_commands;
};

// One scope: allow and deny lists of plugin-defined JSON values.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;

  bool operator==(const Scope&) const = default;
};

struct Scopes {
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
};

// ---------------------------------------------------------------- manifests
//
// A manifest is the vocabulary of one command owner. Permissions name full
// command keys ("opener.open_url", "get_status"). A permission either allows
// or denies commands, or carries scope values for its owner's global scope;
// one that does both is refused by the resolution.

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};

// Members are identifiers of the same manifest, or "manifest:identifier"
// references to another one.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;  // its identifier is "default"
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
  std::optional<Json> global_scope_schema;
};

// By manifest name, byte order. The application's own manifest stands under
// kAppManifestKey, which sorts before every lower-case name.
using Manifests = std::map<std::string, PermissionManifest, std::less<>>;
inline constexpr std::string_view kAppManifestKey = "__app__";
inline constexpr std::string_view kDefaultSet = "default";

// ---------------------------------------------------------------- capabilities

struct CapabilityOrigin {
  std::optional<std::string> remote;  // URL pattern text; none: the local origin

  static CapabilityOrigin local() { return {}; }
  static CapabilityOrigin matching(std::string pattern) { return {std::move(pattern)}; }
};

// A permission or permission set, named as "identifier" (the application's
// manifest) or "manifest:identifier" ("manifest:default" is its default set),
// given plainly or with a command scope of its own.
struct Grant {
  std::string permission;
  std::optional<Scope> scope;

  static Grant plain(std::string permission) { return {std::move(permission), std::nullopt}; }
  static Grant scoped(std::string permission, Scope scope) { return {std::move(permission), std::move(scope)}; }
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
  std::vector<CapabilityOrigin> origins;
  std::vector<Grant> grants;
};

struct Resolution {
  ResolvedAccess access;
  Scopes scopes;
};

// Resolves capabilities over manifests: for each capability, each grant in
// order, each command the grant allows (or denies), each origin in order, one
// entry; nothing merged. Each scoped grant gets the next command scope id
// from 1. Scope values of granted scope-only permissions join the global
// scope of their manifest (equal values once). Fails on an unknown
// permission or manifest, a set cycle, a glob or URL pattern that does not
// compile, a capability that names no origin or no label pattern, a
// permission that mixes commands and scope values, or a scoped grant that
// allows no command.
[[nodiscard]] Result<Resolution> resolve_capabilities(const Manifests& manifests,
                                                      std::span<const Capability> capabilities);

// Where a call comes from.
struct CallOrigin {
  std::string window;    // window label
  std::string webview;   // web-view label
  std::string page_url;  // address of the calling page (last committed)
  bool local = false;    // the page belongs to the shell's local origin
};

// The scopes a granted call hands to a plugin command.
struct CallScopes {
  std::vector<const Scope*> command;  // one per selected entry with a scope id
  const Scope* global = nullptr;      // the plugin's global scope, if any

  // The command scopes' values in entry order, then the global scope's.
  std::vector<const Json*> allow_values() const;
  std::vector<const Json*> deny_values() const;
};

class Authority {
 public:
  Authority() = default;
  Authority(ResolvedAccess access, Scopes scopes, Manifests manifests = {})
      : manifests_(std::move(manifests)), access_(std::move(access)), scopes_(std::move(scopes)) {}

  // The denied map first, then the exact key (byte for byte), then every
  // entry whose origin agrees and whose window or web-view pattern matches.
  // The selected entries in list order, or the not-allowed text.
  [[nodiscard]] Result<std::vector<const AccessEntry*>> check(std::string_view key, const CallOrigin& from) const;
  CallScopes scopes_for(std::string_view plugin, const std::vector<const AccessEntry*>& entries) const;

  const Manifests& manifests() const { return manifests_; }
  const ResolvedAccess& access() const { return access_; }
  const Scopes& scopes() const { return scopes_; }

  static std::string not_allowed_text(std::string_view key);

 private:
  Manifests manifests_;
  ResolvedAccess access_;
  Scopes scopes_;
};

}  // namespace vt::shell
