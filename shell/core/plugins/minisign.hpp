#pragma once
// Signature checks in the minisign format, for update artifacts.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// 42 bytes ("Ed", an 8-byte key id, a 32-byte Ed25519 key). A signature file
// (".minisig") is four: "untrusted comment: ...", the base64 of 74 bytes
// (algorithm "Ed" or "ED", the key id, a 64-byte signature), "trusted
// comment: ...", and the base64 of the 64-byte global signature, which signs
// the signature bytes followed by the trusted comment's text. "Ed" signs the
// file's bytes; "ED" signs their BLAKE2b-512 digest.
//
// Settings carry each file whole as one line of strict base64 (what
// `base64 -w0 file` prints), so they travel in JSON without line breaks.
// Lines end with "\n" (a "\r" before it is taken off); a final line break is
// optional; nothing may follow the last line.
//
// Failures are values with a short English text that names what was wrong,
// never key or signature bytes. Anything malformed fails: there is no
// lenient path. Pure functions, any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::shell::plugins::minisign {

// Longest file text either reader takes: a trusted comment is one line, and
// minisign itself caps it at 8 KiB.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Plain, Prehashed };  // "Ed" and "ED"

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file, and the setting that carries it in base64.
[[nodiscard]] Result<PublicKey> read_public_key_file(std::string_view text);
[[nodiscard]] Result<PublicKey> read_public_key(std::string_view base64_setting);

// The text of a signature file, and the manifest field that carries it in
// base64.
[[nodiscard]] Result<Signature> read_signature_file(std::string_view text);
[[nodiscard]] Result<Signature> read_signature(std::string_view base64_field);

// Succeeds only when `sig` was made with `key` over exactly `bytes` and its
// global signature covers its trusted comment.
[[nodiscard]] Status verify(std::string_view bytes, const Signature& sig, const PublicKey& key);

// The three steps at once: the key setting, the signature field, the check.
[[nodiscard]] Status verify_encoded(std::string_view bytes, std::string_view base64_signature,
                                    std::string_view base64_key);

}  // namespace vt::shell::plugins::minisign
