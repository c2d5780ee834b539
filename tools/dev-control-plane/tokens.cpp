#include "tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vt::devcp {

namespace {

std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Nothing sensible can be handed out without randomness.
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

// Hex of `n` random bytes from the system's generator.
std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : random_bytes(n)) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string random_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Compares in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string random_password() {
  // 32 symbols: each takes 5 bits of a byte, so every symbol is as likely.
  static constexpr char kSymbols[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  const std::string bytes = random_bytes(16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += kSymbols[static_cast<unsigned char>(bytes[i]) & 31];
  }
  return out;
}

TokenBook::TokenBook(std::string password) : password_(std::move(password)) {}

Tokens TokenBook::issue(const std::string& account, LoginId login) {
  auto [uuid, fresh] = uuids_.try_emplace(account);
  if (fresh) uuid->second = random_uuid();
  // The prefix tells a development value apart at a glance.
  Tokens t{"dev." + random_hex(24), "devr." + random_hex(24), uuid->second, login};
  access_.emplace(t.token, Holder{account, login});
  refresh_.emplace(t.refresh_token, Holder{account, login});
  return t;
}

std::optional<Tokens> TokenBook::login(std::string_view account, std::string_view password) {
  // An empty password (none set) admits nobody.
  if (blank(account) || password_.empty() || !same_secret(password, password_)) return std::nullopt;
  return issue(std::string(account), ++logins_);
}

Tokens TokenBook::login_without_password(const std::string& account) { return issue(account, ++logins_); }

std::optional<Tokens> TokenBook::refresh(std::string_view refresh_token) {
  auto it = refresh_.find(refresh_token);
  if (it == refresh_.end()) return std::nullopt;
  Holder holder = std::move(it->second);
  refresh_.erase(it);
  return issue(holder.account, holder.login);
}

std::optional<LoginId> TokenBook::login_of(std::string_view token) const {
  auto it = access_.find(token);
  if (it == access_.end()) return std::nullopt;
  return it->second.login;
}

}  // namespace vt::devcp
