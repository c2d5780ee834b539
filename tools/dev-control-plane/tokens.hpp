#pragma once
// The accounts of the development control plane: any account name logs in
// with this run's password, a random value that only the files of the run's
// profile disclose; every login and refresh hands out fresh random values.
// An access token stays valid for the process's life (the demo page holds
// the one it was opened with); a refresh token works once.
//
// Tokens are grouped by login: a refresh keeps the login of the token it
// replaces, so a client that refreshed is still the same client.
//
// Thread rules: one thread (the server's loop).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vt::devcp {

// Which login a token belongs to; 0 is none.
using LoginId = std::uint64_t;

struct Tokens {
  std::string token;
  std::string refresh_token;
  std::string user_uuid;
  LoginId login = 0;
};

// A password for one run: 80 random bits as four groups of lowercase
// letters and digits, easy to type from a terminal.
[[nodiscard]] std::string random_password();

class TokenBook {
 public:
  explicit TokenBook(std::string password);

  // None when the password is wrong or the account blank.
  std::optional<Tokens> login(std::string_view account, std::string_view password);
  // A login handed out by the process itself (the profile's first one).
  Tokens login_without_password(const std::string& account);
  // A new pair for a refresh token issued here and not used yet.
  std::optional<Tokens> refresh(std::string_view refresh_token);
  // The login of an access token issued here, or none.
  [[nodiscard]] std::optional<LoginId> login_of(std::string_view token) const;

 private:
  Tokens issue(const std::string& account, LoginId login);

  std::string password_;
  LoginId logins_ = 0;
  struct Holder {
    std::string account;
    LoginId login;
  };
  std::map<std::string, Holder, std::less<>> access_;      // token -> its login
  std::map<std::string, Holder, std::less<>> refresh_;     // refresh token -> its login
  std::map<std::string, std::string, std::less<>> uuids_;  // account -> user uuid
};

}  // namespace vt::devcp
