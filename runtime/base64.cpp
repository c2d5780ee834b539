#include "runtime/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vt::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

// One table per position of a character in its quantum, its six bits
// already in place; a character outside the alphabet sets bit 24 and up,
// so one test per quantum finds it.
constexpr std::uint32_t kBadBits = 0xff000000u;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint8_t v = kTable[static_cast<std::size_t>(c)];
    t[static_cast<std::size_t>(c)] = v == kBad ? kBadBits : std::uint32_t{v} << shift;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kAt0 = make_shifted(18), kAt1 = make_shifted(12), kAt2 = make_shifted(6),
                                         kAt3 = make_shifted(0);

// Two characters for each 12-bit value: half the lookups of the encoder.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}

constexpr std::array<std::array<char, 2>, 4096> kPairs = make_pairs();

std::uint8_t u8(const char* p, std::size_t i) { return static_cast<std::uint8_t>(p[i]); }

// Decodes `quanta` whole quanta of `in` into `out` (3 bytes each); false
// at a character outside the alphabet.
bool decode_quanta(const char* in, std::size_t quanta, char* out) {
  for (std::size_t q = 0; q < quanta; ++q, in += 4, out += 3) {
    const std::uint32_t v = kAt0[u8(in, 0)] | kAt1[u8(in, 1)] | kAt2[u8(in, 2)] | kAt3[u8(in, 3)];
    if ((v & kBadBits) != 0) return false;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
  return true;
}

}  // namespace

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void encode_into(std::string_view in, std::string& out) {
  const std::size_t start = out.size();
  // Not resize_and_overwrite: g++ 12's gives a wrong size when it grows a
  // short string. The fill is cheap beside the page faults it takes over.
  out.resize(start + encoded_size(in.size()));
  char* o = out.data() + start;
  const char* p = in.data();
  const std::size_t whole = in.size() / 3;
  for (std::size_t q = 0; q < whole; ++q, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{u8(p, 0)} << 16) | (std::uint32_t{u8(p, 1)} << 8) | u8(p, 2);
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
  }
  const std::size_t rest = in.size() - whole * 3;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{u8(p, 0)} << 16;
  if (rest == 2) v |= std::uint32_t{u8(p, 1)} << 8;
  o[0] = kAlphabet[(v >> 18) & 63];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

void StreamEncoder::add(std::string_view bytes) {
  while (carried_ != 0 && !bytes.empty()) {
    carry_[carried_++] = bytes.front();
    bytes.remove_prefix(1);
    if (carried_ == carry_.size()) {
      encode_into(std::string_view(carry_.data(), carry_.size()), out_);
      carried_ = 0;
    }
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  encode_into(bytes.substr(0, whole), out_);
  for (char c : bytes.substr(whole)) carry_[carried_++] = c;
}

void StreamEncoder::finish() {
  encode_into(std::string_view(carry_.data(), carried_), out_);
  carried_ = 0;
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_into(bytes, out);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full = text.size() / 4 - 1;  // the last quantum is taken apart below
  std::string out(text.size() / 4 * 3 - pad, '\0');
  if (!decode_quanta(text.data(), full, out.data())) return std::nullopt;
  char* o = out.data() + full * 3;
  const char* last = text.data() + full * 4;
  const std::uint8_t a = kTable[u8(last, 0)], b = kTable[u8(last, 1)];
  if (a == kBad || b == kBad) return std::nullopt;
  std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12);
  if (pad == 2) {
    if ((b & 0x0f) != 0) return std::nullopt;  // stray bits
    o[0] = static_cast<char>(v >> 16);
    return out;
  }
  const std::uint8_t c = kTable[u8(last, 2)];
  if (c == kBad) return std::nullopt;
  v |= std::uint32_t{c} << 6;
  if (pad == 1) {
    if ((c & 0x03) != 0) return std::nullopt;  // stray bits
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    return out;
  }
  const std::uint8_t d = kTable[u8(last, 3)];
  if (d == kBad) return std::nullopt;
  v |= d;
  o[0] = static_cast<char>(v >> 16);
  o[1] = static_cast<char>(v >> 8);
  o[2] = static_cast<char>(v);
  return out;
}

}  // namespace vt::base64
