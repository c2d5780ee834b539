// The strict JSON reader: whatever it accepts survives a write and a second
// read unchanged, and what it refuses never throws.
#include "runtime/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto first = json::parse_strict(fuzz::text_of(data, size));
  if (!first) return 0;
  const std::string once = json::dump(*first);
  auto again = json::parse_strict(once);
  fuzz::must(again.has_value(), "a written value reads back");
  fuzz::must(*again == *first, "the value read back is the value written");
  fuzz::must(json::dump(*again) == once, "writing is stable");
  return 0;
}
