#pragma once
// Account login and logout.
//
// account_login exchanges account and password for tokens at the gateway,
// stores them in client_config (saved at once), re-registers the page
// roots, ends the live session so it reconnects with the new tokens, and
// then runs the control-plane check (probe and navigation). logout clears
// both tokens and ends the live session.
//
// Thread rules: runtime tasks only. The config lock is never held across
// the HTTP exchange or the control-plane check.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"

namespace vt::link {

// The whole gateway exchange: connect, send, read.
inline constexpr std::chrono::milliseconds kLoginTimeout{15000};

struct GatewayTokens {
  std::string token;
  std::string refresh_token;
  std::string user_uuid;
};

// The base to log in against: `api_base` as given when it is not blank,
// else the HTTP base of `ws_url` when that is not blank, else `production`.
std::string choose_login_base(const std::optional<std::string>& api_base, std::string_view ws_url,
                              std::string_view production);

// The gateway's answer read as the login rules say (any status).
// Errors: "登录响应解析失败: {}", "登录失败（{}）：{}", "登录响应缺少 token",
// "登录响应的 token 含回车或换行", "登录响应的 refresh_token 含回车或换行" (a
// token that cannot go into the connect address, token_fault), "登录响应的
// token 过长（超过 8192 字节）" and the same for refresh_token.
[[nodiscard]] Result<GatewayTokens> read_login_answer(long status, std::string_view body);

// POST {base without trailing "/"}/api/v1/gateway/login. Further error:
// "登录请求失败: {}" (transport, time limit). Touches no configuration.
boost::asio::awaitable<Result<GatewayTokens>> gateway_login(std::string base, std::string account, std::string password,
                                                            std::chrono::milliseconds timeout = kLoginTimeout);

// {"api_base", "ready", "success", "token", "user_uuid"} or an error text
// (the gateway's, or the save's of config.json).
boost::asio::awaitable<Result<json::Json>> account_login(shell::AppHandle app, std::string account,
                                                         std::string password, std::optional<std::string> api_base);

// {"success": true} or the save's error text; the tokens stay cleared in
// memory either way.
boost::asio::awaitable<Result<json::Json>> logout();

// The `login` and `logout` commands.
boost::asio::awaitable<client::Reply> cmd_login(client::CommandCall call);
boost::asio::awaitable<client::Reply> cmd_logout(client::CommandCall call);

}  // namespace vt::link
