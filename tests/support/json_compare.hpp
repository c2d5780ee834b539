#pragma once
// Value equality that also holds the JSON types to account: nlohmann's ==
// takes 1 and 1.0 for equal, and a signed 5 for an unsigned one, which is
// too loose for checking that two readers give the same value.
#include <cstddef>

#include "runtime/json.hpp"

namespace vt::test {

inline bool same_json(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !same_json(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return a.dump() == b.dump();  // -0.0 and 0.0 apart
  return a == b;
}

}  // namespace vt::test
