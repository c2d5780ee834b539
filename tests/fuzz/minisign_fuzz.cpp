// The minisign readers and the check, over an input of three parts split at
// "\n---\n": a public key file, a signature file, the signed bytes. What
// reads is checked consistently: the same answer twice, the same answer
// through the base64 settings, and a signature that holds for the bytes
// never holds once one of them is flipped. The release manifest reader gets
// the whole input as well.
#include <compare>
#include <string>

#include "runtime/base64.hpp"
#include "runtime/semver.hpp"
#include "shell/core/plugins/minisign.hpp"
#include "shell/core/plugins/updater.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  namespace ms = vt::shell::plugins::minisign;
  const std::string_view text = fuzz::text_of(data, size);

  if (auto r = shell::plugins::updater::read_release_manifest(text, "0.2.11"); r && *r) {
    std::string_view v = (*r)->version;
    if (v.starts_with('v')) v.remove_prefix(1);
    auto parsed = parse_semver(v);
    fuzz::must(parsed && precedence(*parsed, *parse_semver("0.2.11")) == std::strong_ordering::greater,
               "a release is only reported when it is newer");
  }

  constexpr std::string_view sep = "\n---\n";
  const std::size_t a = text.find(sep);
  if (a == std::string_view::npos) {
    (void)ms::read_public_key_file(text);
    (void)ms::read_signature_file(text);
    (void)ms::read_public_key(text);
    (void)ms::read_signature(text);
    return 0;
  }
  const std::string_view key_text = text.substr(0, a);
  std::string_view rest = text.substr(a + sep.size());
  const std::size_t b = rest.find(sep);
  const std::string_view sig_text = rest.substr(0, b);
  const std::string_view message = b == std::string_view::npos ? std::string_view() : rest.substr(b + sep.size());

  auto key = ms::read_public_key_file(key_text);
  auto sig = ms::read_signature_file(sig_text);
  if (!key || !sig) return 0;
  const Status first = ms::verify(message, *sig, *key);
  fuzz::must(first.has_value() == ms::verify(message, *sig, *key).has_value(), "the check is deterministic");
  const Status encoded = ms::verify_encoded(message, base64::encode(sig_text), base64::encode(key_text));
  fuzz::must(first.has_value() == encoded.has_value(), "the settings' form checks the same");
  if (first && !message.empty()) {
    std::string flipped(message);
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    fuzz::must(!ms::verify(flipped, *sig, *key), "a flipped byte is refused");
    ms::Signature edited = *sig;
    edited.trusted_comment += "x";
    fuzz::must(!ms::verify(message, edited, *key), "an edited trusted comment is refused");
  }
  return 0;
}
