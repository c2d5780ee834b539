#include "runtime/base64.hpp"

#include <array>
#include <cstdint>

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

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void encode_into(std::string_view in, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(in.size()));
  char* o = out.data() + start;
  std::size_t i = 0;
  const std::size_t whole = in.size() - in.size() % 3;
  for (; i < whole; i += 3) {
    const std::uint32_t v = (std::uint32_t{byte_at(in, i)} << 16) | (std::uint32_t{byte_at(in, i + 1)} << 8) |
                            byte_at(in, i + 2);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const std::size_t rest = in.size() - whole;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{byte_at(in, i)} << 16;
  if (rest == 2) v |= std::uint32_t{byte_at(in, i + 1)} << 8;
  o[0] = kAlphabet[(v >> 18) & 63];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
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
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  const std::size_t full = text.size() - 4;  // the last quantum is taken apart below
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint8_t a = kTable[byte_at(text, i)], b = kTable[byte_at(text, i + 1)],
                       c = kTable[byte_at(text, i + 2)], d = kTable[byte_at(text, i + 3)];
    if (((a | b | c | d) & 0xc0) != 0) return std::nullopt;  // kBad has the high bits
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  const std::size_t i = full;
  const std::uint8_t a = kTable[byte_at(text, i)], b = kTable[byte_at(text, i + 1)];
  if (a == kBad || b == kBad) return std::nullopt;
  std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12);
  if (pad == 2) {
    if ((v & 0xffff) != 0 || (b & 0x0f) != 0) return std::nullopt;  // stray bits
    o[0] = static_cast<char>(v >> 16);
    return out;
  }
  const std::uint8_t c = kTable[byte_at(text, i + 2)];
  if (c == kBad) return std::nullopt;
  v |= std::uint32_t{c} << 6;
  if (pad == 1) {
    if ((c & 0x03) != 0) return std::nullopt;  // stray bits
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    return out;
  }
  const std::uint8_t d = kTable[byte_at(text, i + 3)];
  if (d == kBad) return std::nullopt;
  v |= d;
  o[0] = static_cast<char>(v >> 16);
  o[1] = static_cast<char>(v >> 8);
  o[2] = static_cast<char>(v);
  return out;
}

}  // namespace vt::base64
