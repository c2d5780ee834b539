#include "tokens.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace vt::devcp {

namespace {

// Hex of `n` random bytes from the system's generator.
std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Nothing sensible can be handed out without randomness.
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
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

}  // namespace

Tokens TokenBook::issue(const std::string& account) {
  auto [uuid, fresh] = uuids_.try_emplace(account);
  if (fresh) uuid->second = random_uuid();
  // The prefix tells a development value apart at a glance.
  Tokens t{"dev." + random_hex(24), "devr." + random_hex(24), uuid->second};
  access_.emplace(t.token, account);
  refresh_.emplace(t.refresh_token, account);
  return t;
}

std::optional<Tokens> TokenBook::login(std::string_view account, std::string_view password) {
  if (blank(account) || password != kDemoPassword) return std::nullopt;
  return issue(std::string(account));
}

std::optional<Tokens> TokenBook::refresh(std::string_view refresh_token) {
  auto it = refresh_.find(refresh_token);
  if (it == refresh_.end()) return std::nullopt;
  std::string account = std::move(it->second);
  refresh_.erase(it);
  return issue(account);
}

bool TokenBook::accepts(std::string_view token) const { return access_.contains(token); }

}  // namespace vt::devcp
