#pragma once
// The accounts of the development control plane: any account name logs in
// with the password "demo"; every login and refresh hands out fresh random
// values. An access token stays valid for the process's life (the demo page
// holds the one it was opened with); a refresh token works once.
//
// Thread rules: one thread (the server's loop).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vt::devcp {

inline constexpr std::string_view kDemoPassword = "demo";

struct Tokens {
  std::string token;
  std::string refresh_token;
  std::string user_uuid;
};

class TokenBook {
 public:
  // None when the password is wrong or the account blank.
  std::optional<Tokens> login(std::string_view account, std::string_view password);
  // A new pair for a refresh token issued here and not used yet.
  std::optional<Tokens> refresh(std::string_view refresh_token);
  [[nodiscard]] bool accepts(std::string_view token) const;

 private:
  Tokens issue(const std::string& account);

  std::map<std::string, std::string, std::less<>> access_;   // token -> account
  std::map<std::string, std::string, std::less<>> refresh_;  // refresh token -> account
  std::map<std::string, std::string, std::less<>> uuids_;    // account -> user uuid
};

}  // namespace vt::devcp
