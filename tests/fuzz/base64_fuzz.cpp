// The strict base64 decoder: what it accepts encodes back to the same text
// (one text per byte string), and every byte string round-trips.
#include "runtime/base64.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto bytes = base64::decode(text)) {
    fuzz::must(base64::encode(*bytes) == text, "an accepted text is the encoding of its bytes");
  }
  const std::string encoded = base64::encode(text);
  fuzz::must(encoded.size() == base64::encoded_size(size), "the encoded size is as announced");
  auto back = base64::decode(encoded);
  fuzz::must(back.has_value() && *back == text, "every byte string round-trips");
  return 0;
}
