#include "platform/data_protect.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/small_file.hpp"

namespace vt::platform::protect {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNonceBytes = 12;  // the GCM standard nonce
constexpr std::size_t kTagBytes = 16;    // full-length tag, no truncation
// Secrets are tokens of a few kilobytes; the cap keeps every length well
// inside the int that the EVP calls take.
constexpr std::size_t kMaxPlainBytes = 1 << 20;
// Binds every value to this format version: a later format can never be
// fed a "vtp1" value by mistake.
constexpr std::string_view kAad = kPrefix;

using Key = std::array<unsigned char, kKeyBytes>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipes the key bytes when it leaves scope, however it leaves.
struct KeyBuffer {
  Key bytes{};
  KeyBuffer() = default;
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  ~KeyBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
int len_int(std::size_t n) { return static_cast<int>(n); }

enum class KeyRead { Ok, Missing, Failed };

KeyRead read_key(const fs::path& path, KeyBuffer& out, std::string& error) {
  // The regular-file reader: a FIFO planted at the name fails at once.
  auto bytes = read_small_file(path.string(), kKeyBytes);
  if (!bytes) {
    const int err = bytes.error().err;
    if (err == ENOENT) return KeyRead::Missing;
    if (err == EINVAL || err == EISDIR) {
      error = fmt::format("令牌密钥 {} 不是普通文件", path.string());
    } else if (err == EFBIG) {
      error = fmt::format("令牌密钥 {} 已损坏（长度不是 {} 字节）", path.string(), kKeyBytes);
    } else {
      error = fmt::format("无法读取令牌密钥 {}: {}", path.string(), bytes.error().text());
    }
    return KeyRead::Failed;
  }
  const bool exact = bytes->size() == kKeyBytes;
  if (exact) std::copy_n(bytes->begin(), kKeyBytes, out.bytes.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!exact) {
    error = fmt::format("令牌密钥 {} 已损坏（长度不是 {} 字节）", path.string(), kKeyBytes);
    return KeyRead::Failed;
  }
  return KeyRead::Ok;
}

std::string to_base64(const std::vector<unsigned char>& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view b64) {
  std::vector<unsigned char> bin(b64.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return std::nullopt;
  }
  bin.resize(n);
  return bin;
}

}  // namespace

DataProtector::DataProtector(const Key& key) : key_(key) {}

DataProtector::DataProtector(DataProtector&& o) noexcept : key_(o.key_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

DataProtector::~DataProtector() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<DataProtector> DataProtector::open_existing(const fs::path& key_path) {
  KeyBuffer key;
  std::string error;
  switch (read_key(key_path, key, error)) {
    case KeyRead::Ok:
      return DataProtector(key.bytes);
    case KeyRead::Missing:
      return fail(fmt::format("令牌密钥 {} 不存在", key_path.string()));
    case KeyRead::Failed:
      break;
  }
  return fail(error);
}

Result<DataProtector> DataProtector::open_or_create(const fs::path& key_path) {
  KeyBuffer key;
  std::string error;
  KeyRead r = read_key(key_path, key, error);
  if (r == KeyRead::Ok) return DataProtector(key.bytes);
  if (r == KeyRead::Failed) return fail(error);

  if (auto d = platform::create_dirs(key_path.parent_path(), platform::kOwnerOnlyDir); !d) {
    return fail(fmt::format("无法创建令牌密钥目录: {}", d.error().describe()));
  }
  KeyBuffer fresh;
  if (RAND_bytes(fresh.bytes.data(), len_int(fresh.bytes.size())) != 1)
    return fail("无法生成令牌密钥（随机数源不可用）");
  auto created = platform::create_file_atomic_once(
      key_path, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()),
      platform::kOwnerOnlyFile);
  if (!created) return fail(fmt::format("无法写入令牌密钥: {}", created.error().describe()));
  // Read back whichever key won a race of first users.
  if (read_key(key_path, key, error) != KeyRead::Ok) return fail(error.empty() ? "令牌密钥写入后不可读" : error);
  return DataProtector(key.bytes);
}

Result<std::string> DataProtector::protect(std::string_view plain) const {
  if (plain.size() > kMaxPlainBytes) return fail("无法保护令牌（值过长）");
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = out.data();
  unsigned char* body = out.data() + kNonceBytes;
  unsigned char* tag = body + plain.size();
  if (RAND_bytes(nonce, len_int(kNonceBytes)) != 1) return fail("无法保护令牌（随机数源不可用）");

  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, len_int(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(kAad.data()), len_int(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &n, u8(plain.data()), len_int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, len_int(kTagBytes), tag) == 1;
  if (!ok) return fail("无法保护令牌（加密失败）");
  return std::string(kPrefix) + to_base64(out);
}

Result<std::string> DataProtector::unprotect(std::string_view stored) const {
  if (!is_protected_form(stored)) return fail("不是受保护的值");
  auto bin = from_base64(stored.substr(kPrefix.size()));
  if (!bin || bin->size() < kNonceBytes + kTagBytes || bin->size() > kNonceBytes + kMaxPlainBytes + kTagBytes) {
    return fail("受保护的值格式损坏");
  }
  const unsigned char* nonce = bin->data();
  const unsigned char* body = bin->data() + kNonceBytes;
  std::size_t body_len = bin->size() - kNonceBytes - kTagBytes;
  // EVP wants a writable tag buffer.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(body + body_len, kTagBytes, tag.begin());

  std::string plain(body_len, '\0');
  auto* plain_out = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, len_int(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(kAad.data()), len_int(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain_out, &n, body, len_int(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, len_int(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain_out + n, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("受保护的值无法解开（密钥不符或数据被改动）");
  }
  return plain;
}

}  // namespace vt::platform::protect
