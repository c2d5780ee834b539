#include "src/client/page_roots.hpp"

#include <mutex>

namespace vt::client {

void PageRoots::merge(const std::unordered_map<std::string, std::string>& roots) {
  std::unique_lock lk(mu_);
  for (const auto& [page, root] : roots) roots_.insert_or_assign(page, root);
}

void PageRoots::set(std::string page, std::string root) {
  std::unique_lock lk(mu_);
  roots_.insert_or_assign(std::move(page), std::move(root));
}

std::string PageRoots::lookup(std::string_view page) const {
  std::shared_lock lk(mu_);
  auto it = roots_.find(page);
  return it == roots_.end() ? std::string() : it->second;
}

json::Json PageRoots::to_json() const {
  json::Json out = json::Json::object();
  std::shared_lock lk(mu_);
  for (const auto& [page, root] : roots_) out[page] = root;
  return out;
}

PageRoots& page_roots() {
  static PageRoots r;
  return r;
}

void register_page_roots(const ClientConfig& cfg) { page_roots().merge(cfg.page_roots); }

void set_page_root(std::string page, std::string root) { page_roots().set(std::move(page), std::move(root)); }

std::string lookup_page_root(std::string_view page) { return page_roots().lookup(page); }

json::Json page_roots_json() { return page_roots().to_json(); }

}  // namespace vt::client
