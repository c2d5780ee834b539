// Strict base64: the encoder's known answers, and the decoder refusing every
// text that is not exactly one byte string's encoding.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base64.hpp"

namespace vt {
namespace {

TEST(base64, KnownAnswersRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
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
      "Zm9",        // three characters without padding
      "Zg=",        // short padding
      "Zg",         // no padding
      "Zh==",       // stray bits in the last character
      "Zm9=",       // stray bits with one pad
      "Zm8=Zm8=",   // padding inside
      "====",       // only padding
      "Z===",
      "Zm9v\n",     // white space
      " Zm9v",
      "Zm 9v",
      "Zm9v-_==",   // the URL alphabet
      "Zm9v\xc3\xa9", // not the alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(base64::decode(text)) << text;
  EXPECT_FALSE(base64::decode(std::string("Zm\0v", 4)));
  EXPECT_FALSE(base64::decode(std::string("Zm9vYg==\0\0\0\0", 12)));  // NULs after the text
}

}  // namespace
}  // namespace vt
