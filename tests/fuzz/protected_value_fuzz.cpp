// The stored form of a protected token ("vtp1:" + base64): a stored text
// opens only when it is in that form, and any text sealed opens to itself.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_protect.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const vt::platform::protect::DataProtector& protector() {
  static const auto p = [] {
    char dir[] = "/tmp/vt-fuzz-key-XXXXXX";
    vt::fuzz::must(mkdtemp(dir) != nullptr, "a folder for the key");
    auto made = vt::platform::protect::DataProtector::open_or_create(std::filesystem::path(dir) / "key");
    vt::fuzz::must(made.has_value(), "a key");
    return std::move(*made);
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::text_of(data, size);
  auto opened = protector().unprotect(text);
  if (opened) fuzz::must(platform::protect::is_protected_form(text), "only the stored form opens");
  auto sealed = protector().protect(text);
  fuzz::must(sealed.has_value(), "any text can be sealed");
  auto back = protector().unprotect(*sealed);
  fuzz::must(back.has_value() && *back == text, "a sealed text opens to itself");
  return 0;
}
