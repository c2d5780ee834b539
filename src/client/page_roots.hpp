#pragma once
// The page-root registry: a process-wide map from page name to workspace
// root, in memory only (what survives a restart is ClientConfig::page_roots).
// Keys and roots are stored exactly as handed over; keys compare byte for
// byte. Entries are added or replaced, never removed.
//
// Thread rules: any thread. One reader-writer lock, held only while texts
// are copied. Lock order: callers may hold the client_config lock when they
// call in; nothing here takes another lock.
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "src/client/config.hpp"

namespace vt::app {

// The page that control-plane requests mean when they name none.
inline constexpr std::string_view kDefaultPage = "default";

// `page`, or "default" when it is empty (callers serving requests use this;
// the registry itself never substitutes).
inline std::string_view page_or_default(std::string_view page) { return page.empty() ? kDefaultPage : page; }

// Merges cfg.page_roots into the registry: entries are added or replaced,
// entries absent from cfg stay.
void register_page_roots(const ClientConfig& cfg);

// Inserts `page` with `root`, or replaces that page's root.
void set_page_root(std::string page, std::string root);

// A copy of the page's root; empty when the page has no entry.
std::string lookup_page_root(std::string_view page);

// Every entry as a JSON object page -> root (keys leave in byte order).
json::Json page_roots_json();

}  // namespace vt::app
