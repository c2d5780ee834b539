#pragma once
// The page-root registry: a process-wide map from page name to workspace
// root, in memory only (what survives a restart is ClientConfig::page_roots).
// Keys and roots are stored exactly as handed over; keys compare byte for
// byte. Entries are added or replaced, never removed.
//
// Thread rules: any thread. One reader-writer lock, held only while texts
// are copied. Lock order: callers may hold the client_config lock when they
// call in; nothing here takes another lock.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/json.hpp"
#include "src/client/config.hpp"

namespace vt::client {

// The page that control-plane requests mean when they name none.
inline constexpr std::string_view kDefaultPage = "default";

// `page`, or "default" when it is empty (callers serving requests use this;
// the registry itself never substitutes).
inline std::string_view page_or_default(std::string_view page) { return page.empty() ? kDefaultPage : page; }

class PageRoots {
 public:
  // Merges `roots` in: entries are added or replaced, absent ones stay.
  void merge(const std::unordered_map<std::string, std::string>& roots);
  void set(std::string page, std::string root);
  // A copy of the page's root; empty when the page has no entry.
  std::string lookup(std::string_view page) const;
  // Every entry as a JSON object page -> root (keys leave in byte order).
  json::Json to_json() const;

 private:
  // Transparent hashing: lookups by string_view copy nothing but the result.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> roots_;
};

// The process-wide registry; created on first use, kept until the end.
PageRoots& page_roots();

// The process-wide registry's operations.
// Merges cfg.page_roots into the registry: entries are added or replaced,
// entries absent from cfg stay.
void register_page_roots(const ClientConfig& cfg);

// Inserts `page` with `root`, or replaces that page's root.
void set_page_root(std::string page, std::string root);

// A copy of the page's root; empty when the page has no entry.
std::string lookup_page_root(std::string_view page);

// Every entry as a JSON object page -> root (keys leave in byte order).
json::Json page_roots_json();

}  // namespace vt::client
