#include "src/client/page_roots.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vt::app {

namespace {

// Transparent hashing: lookups by string_view copy nothing but the result.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> roots;
};

// Created on first use and kept until the process ends.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_page_roots(const ClientConfig& cfg) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  for (const auto& [page, root] : cfg.page_roots) r.roots.insert_or_assign(page, root);
}

void set_page_root(std::string page, std::string root) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  r.roots.insert_or_assign(std::move(page), std::move(root));
}

std::string lookup_page_root(std::string_view page) {
  Registry& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.roots.find(page);
  return it == r.roots.end() ? std::string() : it->second;
}

json::Json page_roots_json() {
  Registry& r = registry();
  json::Json out = json::Json::object();
  std::shared_lock lk(r.mu);
  for (const auto& [page, root] : r.roots) out[page] = root;
  return out;
}

}  // namespace vt::app
