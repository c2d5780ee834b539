#include "tests/support/audit_lines.hpp"

#include <utility>

#include "runtime/json.hpp"
#include "src/records/audit_chain.hpp"

namespace vt::test {

std::vector<std::string> audit_chain_lines(int count, int first, std::string prev, std::size_t target_bytes) {
  constexpr const char* kTs = "2024-01-01 00:00:00";
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    std::string target = "r" + std::to_string(i);
    if (target.size() < target_bytes) target.resize(target_bytes, 'x');
    std::string h = records::audit_chain_hash(prev, kTs, "seed", target, "ok");
    out.push_back(json::dump(json::Json{{"action", "seed"},
                                        {"extra", nullptr},
                                        {"hash", h},
                                        {"prev_hash", prev},
                                        {"result", "ok"},
                                        {"source", "client"},
                                        {"target", std::move(target)},
                                        {"ts", kTs}}));
    prev = std::move(h);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace vt::test
