#pragma once
// Per-user protection of the secrets that state files keep (the login
// tokens of config.json): AES-256-GCM under a random 32-byte key that lives
// in its own owner-only file, outside every file it protects.
//
// Stored form: "vtp1:" + base64(nonce[12] | ciphertext | tag[16]). Any text
// without that prefix is not a protected value (callers decide what it means).
//
// Thread rules: a DataProtector is immutable after open and may be shared;
// the free functions may be called from any thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::platform::protect {

inline constexpr std::string_view kPrefix = "vtp1:";
inline constexpr std::size_t kKeyBytes = 32;

// True when `stored` carries the version prefix (it may still fail to open).
inline bool is_protected_form(std::string_view stored) { return stored.starts_with(kPrefix); }

class DataProtector {
 public:
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;
  DataProtector(DataProtector&& o) noexcept;
  DataProtector& operator=(DataProtector&&) = delete;
  ~DataProtector();

  // Reads the key at `key_path`; fails when it is missing or malformed.
  // Loading uses this: a fresh key could open nothing that is stored.
  static Result<DataProtector> open_existing(const std::filesystem::path& key_path);
  // As open_existing, but a missing key is created first (file 0600, folder
  // 0700, published atomically so racing first users end with one key).
  static Result<DataProtector> open_or_create(const std::filesystem::path& key_path);

  // A fresh random nonce per call: the same text never gives the same value.
  Result<std::string> protect(std::string_view plain) const;
  // Fails for a value not in the stored form, or one that does not
  // authenticate under this key (another key, or changed bytes).
  Result<std::string> unprotect(std::string_view stored) const;

 private:
  explicit DataProtector(const std::array<unsigned char, kKeyBytes>& key);
  std::array<unsigned char, kKeyBytes> key_{};
};

}  // namespace vt::platform::protect
