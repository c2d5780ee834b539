#pragma once
// Frames of the shapes a control plane can send to grow the client, for the
// tests and benchmarks that measure what they cost.
#include <cstddef>
#include <string>

namespace vt::test {

// An object of `members` members whose keys are `key_bytes` bytes each: it
// stays within the values' bound and costs its keys.
inline std::string long_keys(std::size_t members, std::size_t key_bytes) {
  std::string s = "{";
  s.reserve(members * (key_bytes + 6) + 2);
  for (std::size_t i = 0; i < members; ++i) {
    std::string key = std::to_string(i);
    key.insert(0, key_bytes - key.size(), 'k');
    s += (i == 0 ? "\"" : ",\"") + key + "\":0";
  }
  return s + "}";
}

}  // namespace vt::test
