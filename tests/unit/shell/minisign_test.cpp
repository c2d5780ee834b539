#include "shell/core/plugins/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base64.hpp"
#include "tests/support/minisign_keys.hpp"

namespace vt::shell::plugins::minisign {
namespace {

using test::MinisignKey;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature file with its binary line changed by `edit`.
std::string edit_blob(const std::string& file, const std::function<void(std::string&)>& edit) {
  auto lines = lines_of(file);
  auto blob = base64::decode(lines.at(1));
  if (!blob) throw std::runtime_error("no blob");
  edit(*blob);
  lines[1] = base64::encode(*blob);
  return join(lines);
}

using MinisignVerify = test::MinisignSuite;

TEST_F(MinisignVerify, AcceptsWhatMinisignSignsInBothForms) {
  const std::string file = std::string("installer\0bytes\xff", 16);
  for (auto form : {MinisignKey::Form::Prehashed, MinisignKey::Form::Legacy}) {
    const std::string sig = key->sign(file, form, "timestamp:1\tfile:installer");
    auto parsed = read_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm, form == MinisignKey::Form::Prehashed ? Algorithm::Prehashed : Algorithm::Plain);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tfile:installer");
    EXPECT_TRUE(verify_encoded(file, sig, key->public_setting())) << static_cast<int>(form);
  }
  // The empty file, minisign's own trusted comment, and a file without the
  // final line break all read.
  const std::string empty_sig = key->sign_file("");
  EXPECT_TRUE(verify_encoded("", base64::encode(empty_sig), key->public_setting()));
  std::string no_final = empty_sig.substr(0, empty_sig.size() - 1);
  EXPECT_TRUE(verify_encoded("", base64::encode(no_final), key->public_setting()));
  std::string crlf;
  for (const auto& l : lines_of(empty_sig)) crlf += l + "\r\n";
  EXPECT_TRUE(verify_encoded("", base64::encode(crlf), key->public_setting()));
}

TEST_F(MinisignVerify, RefusesEveryTamperedForm) {
  const std::string file = "#!/bin/sh\necho installer\n";
  const std::string good = key->sign_file(file, MinisignKey::Form::Prehashed, "release 1.2.3");
  const std::string legacy = key->sign_file(file, MinisignKey::Form::Legacy, "release 1.2.3");
  const std::string pub = key->public_setting();
  std::string flipped_file = file;
  flipped_file[3] ^= 0x01;

  // The other key's bytes under this key's id: only the signature check
  // itself can refuse it.
  auto same_id_other_key = [&] {
    auto mine = base64::decode(lines_of(key->public_file()).at(1));
    auto theirs = base64::decode(lines_of(other->public_file()).at(1));
    std::string blob = mine->substr(0, 10) + theirs->substr(10);
    return base64::encode("untrusted comment: k\n" + base64::encode(blob) + "\n");
  }();
  auto with_comment = [&](const std::string& sig, const std::string& comment) {
    auto lines = lines_of(sig);
    lines.at(2) = "trusted comment: " + comment;
    return join(lines);
  };
  auto with_global_flipped = [&] {
    auto lines = lines_of(good);
    auto g = base64::decode(lines.at(3));
    (*g)[10] ^= 0x40;
    lines[3] = base64::encode(*g);
    return join(lines);
  }();

  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;  // the manifest field (base64)
    std::string pubkey;
    const char* error;
  };
  const Case cases[] = {
      {"another key", file, other->sign(file), pub, "signature was made with another key"},
      {"another key behind this key's id", file, base64::encode(good), same_id_other_key,
       "signature does not match the file"},
      {"a flipped byte of the file", flipped_file, base64::encode(good), pub, "signature does not match the file"},
      {"a flipped byte, legacy form", flipped_file, base64::encode(legacy), pub, "signature does not match the file"},
      {"an edited trusted comment", file, base64::encode(with_comment(good, "release 9.9.9")), pub,
       "trusted comment does not match its signature"},
      {"an emptied trusted comment", file, base64::encode(with_comment(good, "")), pub,
       "trusted comment does not match its signature"},
      {"a flipped global signature", file, base64::encode(with_global_flipped), pub,
       "trusted comment does not match its signature"},
      {"the form switched to legacy", file, base64::encode(edit_blob(good, [](std::string& b) { b[1] = 'd'; })), pub,
       "signature does not match the file"},
      {"the form switched to prehashed", file, base64::encode(edit_blob(legacy, [](std::string& b) { b[1] = 'D'; })),
       pub, "signature does not match the file"},
      {"an unknown algorithm", file, base64::encode(edit_blob(good, [](std::string& b) { b[0] = 'X'; })), pub,
       "signature algorithm is not supported"},
      {"a wrong key id", file, base64::encode(edit_blob(good, [](std::string& b) { b[5] ^= 0x01; })), pub,
       "signature was made with another key"},
      {"a truncated signature blob", file, base64::encode(edit_blob(good, [](std::string& b) { b.pop_back(); })), pub,
       "signature has the wrong length"},
      {"a signature cut after two lines", file, base64::encode(join({lines_of(good)[0], lines_of(good)[1]})), pub,
       "signature file must have four lines"},
      {"a signature cut inside its last line", file, base64::encode(good.substr(0, good.size() - 10)), pub,
       "global signature is not valid base64"},
      {"a missing signature", file, "", pub, "signature file must have four lines"},
      {"garbage base64", file, "!!not*base64", pub, "signature is not valid base64"},
      {"base64 with line breaks", file, base64::encode(good).insert(20, "\n"), pub, "signature is not valid base64"},
      {"the .minisig text itself, not its base64", file, good, pub, "signature is not valid base64"},
      {"a trailing line", file, base64::encode(good + "extra\n"), pub, "signature file must have four lines"},
      {"no untrusted comment", file,
       base64::encode(join({"comment", lines_of(good)[1], lines_of(good)[2], lines_of(good)[3]})), pub,
       "signature must start with an untrusted comment"},
      {"no trusted comment", file,
       base64::encode(join({lines_of(good)[0], lines_of(good)[1], "comment: x", lines_of(good)[3]})), pub,
       "signature has no trusted comment"},
      {"garbage key", file, base64::encode(good), "AAAA", "public key file must have two lines"},
      {"a key of the wrong length", file, base64::encode(good),
       base64::encode("untrusted comment: k\n" + base64::encode("Ed1234567890") + "\n"),
       "public key has the wrong length"},
      {"the key file itself, not its base64", file, base64::encode(good), key->public_file(),
       "public key setting is not valid base64"},
  };
  for (const Case& c : cases) {
    Status st = verify_encoded(c.bytes, c.signature, c.pubkey);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.error) << c.what;
  }
}

TEST(MinisignRead, PublicKeyFileTakesExactlyTwoLinesOfAnEdKey) {
  // An all-zero key, as a placeholder build carries it.
  const std::string blob = std::string("Ed") + std::string(8, '\x01') + std::string(32, '\0');
  const std::string good = "untrusted comment: minisign public key 0101010101010101\n" + base64::encode(blob) + "\n";
  auto k = read_public_key(base64::encode(good));
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->key_id, (KeyId{1, 1, 1, 1, 1, 1, 1, 1}));

  struct Case {
    std::string text;
    bool ok;
  };
  const std::string line = base64::encode(blob);
  const Case cases[] = {
      {good, true},
      {"untrusted comment: x\n" + line, true},
      {"untrusted comment: x\r\n" + line + "\r\n", true},
      {"untrusted comment: x\n" + line + "\n\n", false},
      {line + "\n", false},
      {"untrusted comment: x\n", false},
      {"untrusted comment: x\n" + base64::encode("ED" + blob.substr(2)) + "\n", false},
      {"untrusted comment: x\n" + line + " \n", false},
      {"untrusted comment: \rx\n" + line + "\n", false},
      {"untrusted comment: x\n" + std::string(kMaxFileBytes, 'A') + "\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_public_key_file(c.text).has_value(), c.ok) << c.text;
  EXPECT_FALSE(read_public_key(std::string(base64::encoded_size(kMaxFileBytes) + 4, 'A')));
}

}  // namespace
}  // namespace vt::shell::plugins::minisign
