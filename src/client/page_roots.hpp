#pragma once
// The page-root registry: a process-wide map from page name to workspace
// root, in memory only (what survives a restart is ClientConfig::page_roots).
// Keys and roots are stored exactly as handed over; keys compare byte for
// byte. Entries are added or replaced, never removed.
//
// Each root is also held as the folder it named when it was set (its
// canonical path and identity), so that the file methods act on that
// folder and refuse one that has since become a link or another folder.
// A root that names no folder yet is held when it is first looked up as
// one. A root whose path holds a link names no folder here: it is never
// held, and the file methods refuse it.
//
// Thread rules: any thread. One reader-writer lock, held only while texts
// are copied. Lock order: callers may hold the client_config lock when they
// call in; nothing here takes another lock.
#include <cstdint>
#include <optional>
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

// A root as it was when it was set: the canonical path of the folder and
// the folder's identity.
struct HeldRoot {
  std::string canonical;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A page's entry: the root text as stored, and the folder it named.
struct PageRoot {
  std::string text;
  std::optional<HeldRoot> held;  // none while the text names no folder
};

// The folder the absolute `root` names now, reached with no link at any
// name (roots are stored canonical); none when there is no such folder.
// Blocking (file-system calls).
[[nodiscard]] std::optional<HeldRoot> hold_root(std::string_view root);

class PageRoots {
 public:
  // Merges `roots` in: entries are added or replaced, absent ones stay. An
  // entry whose text is unchanged keeps the folder it holds.
  void merge(const std::unordered_map<std::string, std::string>& roots);
  // Adds or replaces the page's root, held as the folder it names now.
  void set(std::string page, std::string root);
  // A copy of the page's root; empty when the page has no entry.
  std::string lookup(std::string_view page) const;
  // The page's entry (an empty text when there is none); a root not held
  // yet is held now when it names a folder.
  PageRoot entry(std::string_view page);
  // Every entry as a JSON object page -> root (keys leave in byte order).
  json::Json to_json() const;

 private:
  // Transparent hashing: lookups by string_view copy nothing but the result.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PageRoot, TextHash, std::equal_to<>> roots_;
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

// The page's entry with the folder it holds (see PageRoots::entry).
PageRoot page_root_entry(std::string_view page);

// Every entry as a JSON object page -> root (keys leave in byte order).
json::Json page_roots_json();

}  // namespace vt::client
