// The product variant file: refused with a reason, or read without throwing.
#include "src/client/product.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto v = client::parse_product_variant(fuzz::text_of(data, size));
  if (!v) fuzz::must(!v.error().empty(), "a refusal says why");
  return 0;
}
