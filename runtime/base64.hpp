#pragma once
// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /", "=" padding).
//
// The decoder is strict: the length must be a multiple of four, padding is
// required where the length needs it and appears only at the end, no white
// space or other character is taken, and the bits the last character carries
// beyond the data must be zero. Anything else is refused, so one byte string
// has exactly one accepted text.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt::base64 {

[[nodiscard]] std::size_t encoded_size(std::size_t bytes);
[[nodiscard]] std::string encode(std::string_view bytes);
// Appends the text of `bytes` to `out`.
void encode_into(std::string_view bytes, std::string& out);

// Encodes bytes handed over in pieces into `out`, as encode_into would
// the whole: each piece's whole quanta at once, the bytes of a quantum
// split between pieces carried to the next.
class StreamEncoder {
 public:
  explicit StreamEncoder(std::string& out) : out_(out) {}
  void add(std::string_view bytes);
  // The last quantum, padded. Nothing may be added after it.
  void finish();

 private:
  std::string& out_;
  std::array<char, 3> carry_{};
  std::size_t carried_ = 0;
};

// The bytes, or none when the text is not strict base64.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace vt::base64
