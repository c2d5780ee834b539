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
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view s) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The URL-pattern forms the capabilities use, parsed strictly:
//   scheme "://" host [":" port|"*"] "/*"
// with scheme http or https, a literal host, and a literal or wildcard port.
// A pattern outside these forms fails to compile.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);
  // `url` goes through the one strict URL parser; unparsable URLs match nothing.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;  // none: any port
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
};

struct Scopes {
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin name
};

// Where a call comes from.
struct CallOrigin {
  std::string window;   // window label
  std::string webview;  // web-view label
  std::string page_url; // address of the calling page (last committed)
  bool local = false;   // the page belongs to the shell's local origin
};

// The scopes a granted call hands to a plugin command.
struct CallScopes {
  std::vector<const Scope*> command;  // one per selected entry with a scope id
  const Scope* global = nullptr;      // the plugin's global scope, if any
};

class Authority {
 public:
  Authority() = default;
  Authority(ResolvedAccess access, Scopes scopes) : access_(std::move(access)), scopes_(std::move(scopes)) {}

  // The selected entries in list order, or the not-allowed text.
  Result<std::vector<const AccessEntry*>> check(std::string_view key, const CallOrigin& from) const;
  CallScopes scopes_for(std::string_view plugin, const std::vector<const AccessEntry*>& entries) const;

  const ResolvedAccess& access() const { return access_; }
  const Scopes& scopes() const { return scopes_; }

  static std::string not_allowed_text(std::string_view key);

 private:
  ResolvedAccess access_;
  Scopes scopes_;
};

}  // namespace vt::shell
