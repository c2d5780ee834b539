// The simdjson strict reader against the nlohmann strict reader: the same
// acceptance and the same value (types included), and detached strings
// that, put back, give that value and point into the text.
#include "runtime/json.hpp"
#include "runtime/json_simd.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/json_compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::text_of(data, size);
  auto expected = json::parse_strict(text);
  auto padded = json::PaddedText::copy_of(text);
  auto got = json::parse_strict_simd(*padded, 4);
  fuzz::must(got.has_value() == expected.has_value(), "the same acceptance");
  if (!got) return 0;
  const std::string_view kept = padded->view();
  for (const json::DetachedString& d : got->detached) {
    fuzz::must(!d.path.empty(), "only members are detached");
    fuzz::must(d.text.data() >= kept.data() && d.text.data() + d.text.size() <= kept.data() + kept.size(),
               "a detached string is a view into the text");
    json::Json* at = &got->value;
    for (std::size_t i = 0; i + 1 < d.path.size(); ++i) {
      fuzz::must(at->is_object() && at->contains(d.path[i]), "a detached string's path leads through objects");
      at = &(*at)[d.path[i]];
    }
    fuzz::must(at->is_object() && !at->contains(d.path.back()), "a detached member is left out");
    (*at)[d.path.back()] = std::string(d.text);
  }
  fuzz::must(test::same_json(got->value, *expected), "the same value");
  return 0;
}
