#pragma once
// Throwaway minisign key pairs and signatures, made at test time with the
// system's `minisign` program (keys without a password), in a folder of
// their own that goes with the object.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"
#include "shell/core/plugins/updater.hpp"

namespace vt::test {

class MinisignKey {
 public:
  // Generates a key pair; throws std::runtime_error when minisign fails.
  MinisignKey();
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // The public key file's text, and the setting that carries it (base64).
  const std::string& public_file() const { return public_file_; }
  std::string public_setting() const;

  enum class Form { Prehashed, Legacy };
  // The .minisig text for `bytes`; an empty trusted comment leaves
  // minisign's default one.
  std::string sign_file(std::string_view bytes, Form form = Form::Prehashed,
                        const std::string& trusted_comment = {}) const;
  // The same as a manifest carries it (base64 of the whole file).
  std::string sign(std::string_view bytes, Form form = Form::Prehashed, const std::string& trusted_comment = {}) const;

 private:
  std::filesystem::path dir_;
  std::string public_file_;
};

// A fixture whose suite shares two key pairs (minisign takes a moment per
// key): `key` signs, `other` is the wrong one.
class MinisignSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = std::make_unique<MinisignKey>();
    other = std::make_unique<MinisignKey>();
  }
  static void TearDownTestSuite() {
    key.reset();
    other.reset();
  }
  static inline std::unique_ptr<MinisignKey> key;
  static inline std::unique_ptr<MinisignKey> other;
};

// The client's own updater environment (its fetch over the HTTP client).
std::shared_ptr<shell::plugins::updater::UpdaterEnv> client_updater_env();

}  // namespace vt::test
