#include "src/client/page_roots.hpp"

#include <mutex>

#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"

namespace vt::client {

std::optional<HeldRoot> hold_root(std::string_view root) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  // Taken as written, no link followed at any name: a link that has taken
  // the root's place since it was judged is never taken for the root.
  std::string canonical = platform::lexical_normalize(root);
  auto dir = platform::ConfinedDir::open_exact(canonical);
  if (!dir) return std::nullopt;
  auto info = dir->info("", false);
  if (!info || info->kind != platform::ItemKind::Folder) return std::nullopt;
  return HeldRoot{std::move(canonical), info->device, info->inode};
}

void PageRoots::merge(const std::unordered_map<std::string, std::string>& roots) {
  // The folders are looked at before the lock is taken; an entry whose
  // text stays the same keeps the folder it already holds.
  std::unordered_map<std::string, PageRoot> fresh;
  {
    std::shared_lock lk(mu_);
    for (const auto& [page, root] : roots) {
      auto it = roots_.find(page);
      if (it == roots_.end() || it->second.text != root) fresh.emplace(page, PageRoot{root, std::nullopt});
    }
  }
  for (auto& [page, entry] : fresh) entry.held = hold_root(entry.text);
  std::unique_lock lk(mu_);
  for (auto& [page, entry] : fresh) roots_.insert_or_assign(page, std::move(entry));
}

void PageRoots::set(std::string page, std::string root) {
  std::optional<HeldRoot> held = hold_root(root);
  std::unique_lock lk(mu_);
  roots_.insert_or_assign(std::move(page), PageRoot{std::move(root), std::move(held)});
}

std::string PageRoots::lookup(std::string_view page) const {
  std::shared_lock lk(mu_);
  auto it = roots_.find(page);
  return it == roots_.end() ? std::string() : it->second.text;
}

PageRoot PageRoots::entry(std::string_view page) {
  PageRoot out;
  {
    std::shared_lock lk(mu_);
    auto it = roots_.find(page);
    if (it == roots_.end()) return out;
    out = it->second;
  }
  if (out.held || out.text.empty()) return out;
  out.held = hold_root(out.text);
  if (!out.held) return out;
  std::unique_lock lk(mu_);
  auto it = roots_.find(page);
  // Held once: a root replaced or held meanwhile stays as it now is.
  if (it != roots_.end() && it->second.text == out.text && !it->second.held) it->second.held = out.held;
  if (it != roots_.end() && it->second.text == out.text) return it->second;
  return out;
}

json::Json PageRoots::to_json() const {
  json::Json out = json::Json::object();
  std::shared_lock lk(mu_);
  for (const auto& [page, root] : roots_) out[page] = root.text;
  return out;
}

PageRoots& page_roots() {
  static PageRoots r;
  return r;
}

void register_page_roots(const ClientConfig& cfg) { page_roots().merge(cfg.page_roots); }

void set_page_root(std::string page, std::string root) { page_roots().set(std::move(page), std::move(root)); }

std::string lookup_page_root(std::string_view page) { return page_roots().lookup(page); }

PageRoot page_root_entry(std::string_view page) { return page_roots().entry(page); }

json::Json page_roots_json() { return page_roots().to_json(); }

}  // namespace vt::client
