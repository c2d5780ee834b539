// Strict base64: the encoder's known answers, the decoder refusing every
// text that is not exactly one byte string's encoding, and both agreeing
// with libsodium's strict coder (original alphabet, padding, nothing
// ignored) on random bytes and on random damage to their texts.
#include "runtime/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vt {
namespace {

std::string sodium_encode(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.pop_back();  // its terminating NUL
  return out;
}

// libsodium's strict decoder: nothing ignored, the whole text consumed.
std::optional<std::string> sodium_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

TEST(base64, KnownAnswersRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::encoded_size(bytes.size()), text.size());
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(base64, RefusesAnythingButTheOneEncoding) {
  const char* const bad[] = {
      "Zm9",       // three characters without padding
      "Zg=",       // short padding
      "Zg",        // no padding
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits with one pad
      "Zm8=Zm8=",  // padding inside
      "====",      // only padding
      "Z===",
      "Zm9v\n",  // white space
      " Zm9v",    "Zm 9v",
      "Zm9v-_==",  // the URL alphabet
  };
  for (const char* text : bad) {
    EXPECT_FALSE(base64::decode(text)) << text;
    EXPECT_FALSE(sodium_decode(text)) << "libsodium takes " << text;
  }
  EXPECT_FALSE(base64::decode("Zm9v\xc3\xa9=="));  // not the alphabet (libsodium 1.0.18 takes it)
  EXPECT_FALSE(base64::decode(std::string("Zm\0v", 4)));
  EXPECT_FALSE(base64::decode(std::string("Zm9vYg==\0\0\0\0", 12)));  // NULs after the text
}

TEST(base64, AgreesWithLibsodiumOnRandomBytesAndDamagedTexts) {
  std::mt19937 rng(20240611);
  auto byte = [&rng] { return static_cast<char>(rng() & 0xff); };
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = byte();
    const std::string text = base64::encode(bytes);
    ASSERT_EQ(text, sodium_encode(bytes));
    ASSERT_EQ(base64::decode(text), bytes);

    // One damage of each kind: a character replaced (often by one of the
    // alphabet or padding), one dropped, one added, the text cut short.
    std::vector<std::string> damaged;
    if (!text.empty()) {
      std::string t = text;
      t[rng() % t.size()] = (rng() % 2 == 0) ? alphabet[rng() % alphabet.size()] : byte();
      damaged.push_back(t);
      t = text;
      t.erase(rng() % t.size(), 1);
      damaged.push_back(t);
      damaged.push_back(text.substr(0, rng() % text.size()));
    }
    std::string added = text;
    added.insert(rng() % (added.size() + 1), 1, (rng() % 2 == 0) ? alphabet[rng() % alphabet.size()] : byte());
    damaged.push_back(added);
    for (const std::string& t : damaged) {
      const auto ours = base64::decode(t);
      if (!ours) ++refused;
      // libsodium 1.0.18 reads a byte above 0x7f as a signed char and takes
      // it for a character of the alphabet: no oracle there, and ours must
      // refuse it.
      if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        ASSERT_FALSE(ours) << "text: " << t;
        continue;
      }
      ASSERT_EQ(ours, sodium_decode(t)) << "text: " << t;
    }
  }
  EXPECT_GT(refused, 3000u) << "the damage must reach refused forms";
}

TEST(base64, LargeTextsDecodeInOnePiece) {
  // Bigger than any cache, a length that leaves one pad.
  std::string bytes((std::size_t{3} << 20) + 2, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  const std::string text = base64::encode(bytes);
  EXPECT_EQ(text, sodium_encode(bytes));
  EXPECT_EQ(base64::decode(text), bytes);
  std::string broken = text;
  broken[text.size() / 2] = '*';
  EXPECT_FALSE(base64::decode(broken));
}

TEST(base64, BytesHandedOverInPiecesEncodeAsTheWhole) {
  std::string bytes(1000, '\0');
  std::mt19937 rng(11);
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  // Piece lengths that split quanta every way, empty pieces among them.
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {1}, {2}, {3}, {1, 1, 1}, {2, 2}, {0, 1, 0, 4}, {5, 7, 11}, {999},
  };
  for (std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    const std::string_view whole = std::string_view(bytes).substr(0, total);
    for (const auto& split : splits) {
      std::string out = "prefix:";
      base64::StreamEncoder enc(out);
      std::size_t at = 0;
      for (std::size_t i = 0; at < whole.size(); ++i) {
        const std::size_t n = split.empty() ? whole.size() : split[i % split.size()];
        enc.add(whole.substr(at, n));
        at += std::min(n, whole.size() - at);
      }
      enc.finish();
      EXPECT_EQ(out, "prefix:" + sodium_encode(whole))
          << total << " bytes in pieces of " << (split.empty() ? total : split[0]) << "...";
    }
  }
}

}  // namespace
}  // namespace vt
