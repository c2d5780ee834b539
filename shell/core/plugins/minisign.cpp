#include "shell/core/plugins/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/base64.hpp"

namespace vt::shell::plugins::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyBlob = 2 + 8 + 32;
constexpr std::size_t kSigBlob = 2 + 8 + 64;

// The file's lines; none when a line break is missing between them, or
// anything follows the last expected line.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < count) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (out.size() != count || !text.empty()) return std::nullopt;
  return out;
}

// A line without a stray carriage return or NUL inside.
bool clean_line(std::string_view line) {
  return line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

Result<std::string> outer(std::string_view field, std::string_view what) {
  if (field.size() > base64::encoded_size(kMaxFileBytes)) return fail(std::string(what) + " is too long");
  auto text = base64::decode(field);
  if (!text) return fail(std::string(what) + " is not valid base64");
  return std::move(*text);
}

bool sodium_ready() {
  // Thread-safe and idempotent; 1 means it was already done.
  return ::sodium_init() >= 0;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<PublicKey> read_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return fail("public key file is too long");
  auto lines = split_lines(text, 2);
  if (!lines) return fail("public key file must have two lines");
  if (!(*lines)[0].starts_with(kUntrusted) || !clean_line((*lines)[0])) {
    return fail("public key file must start with an untrusted comment");
  }
  auto blob = base64::decode((*lines)[1]);
  if (!blob) return fail("public key is not valid base64");
  if (blob->size() != kKeyBlob) return fail("public key has the wrong length");
  if (blob->compare(0, 2, "Ed") != 0) return fail("public key is not an Ed25519 key");
  PublicKey k;
  copy_into(k.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(k.key, std::string_view(*blob).substr(10, 32));
  return k;
}

Result<PublicKey> read_public_key(std::string_view base64_setting) {
  auto text = outer(base64_setting, "public key setting");
  if (!text) return fail(text.error());
  return read_public_key_file(*text);
}

Result<Signature> read_signature_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return fail("signature file is too long");
  auto lines = split_lines(text, 4);
  if (!lines) return fail("signature file must have four lines");
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrusted) || !clean_line(l[0])) return fail("signature must start with an untrusted comment");
  auto blob = base64::decode(l[1]);
  if (!blob) return fail("signature is not valid base64");
  if (blob->size() != kSigBlob) return fail("signature has the wrong length");
  Signature s;
  if (blob->compare(0, 2, "ED") == 0) {
    s.algorithm = Algorithm::Prehashed;
  } else if (blob->compare(0, 2, "Ed") == 0) {
    s.algorithm = Algorithm::Plain;
  } else {
    return fail("signature algorithm is not supported");
  }
  copy_into(s.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(s.signature, std::string_view(*blob).substr(10, 64));
  if (!l[2].starts_with(kTrusted) || !clean_line(l[2])) return fail("signature has no trusted comment");
  s.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = base64::decode(l[3]);
  if (!global) return fail("global signature is not valid base64");
  if (global->size() != 64) return fail("global signature has the wrong length");
  copy_into(s.global_signature, *global);
  return s;
}

Result<Signature> read_signature(std::string_view base64_field) {
  auto text = outer(base64_field, "signature");
  if (!text) return fail(text.error());
  return read_signature_file(*text);
}

Status verify(std::string_view bytes, const Signature& sig, const PublicKey& key) {
  if (!sodium_ready()) return fail("signature check is unavailable");
  if (sig.key_id != key.key_id) return fail("signature was made with another key");
  int bad = 0;
  if (sig.algorithm == Algorithm::Prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (::crypto_generichash(digest.data(), digest.size(), bytes_of(bytes), bytes.size(), nullptr, 0) != 0) {
      return fail("signature check is unavailable");
    }
    bad = ::crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    bad = ::crypto_sign_verify_detached(sig.signature.data(), bytes_of(bytes), bytes.size(), key.key.data());
  }
  if (bad != 0) return fail("signature does not match the file");
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (::crypto_sign_verify_detached(sig.global_signature.data(), bytes_of(signed_comment), signed_comment.size(),
                                    key.key.data()) != 0) {
    return fail("trusted comment does not match its signature");
  }
  return {};
}

Status verify_encoded(std::string_view bytes, std::string_view base64_signature, std::string_view base64_key) {
  auto key = read_public_key(base64_key);
  if (!key) return fail(key.error());
  auto sig = read_signature(base64_signature);
  if (!sig) return fail(sig.error());
  return verify(bytes, *sig, *key);
}

}  // namespace vt::shell::plugins::minisign
