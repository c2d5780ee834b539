#pragma once
// The session's token refresh: one POST of the refresh token to the control
// plane's HTTP API, derived from the WebSocket URL.
//
// Failures come back as the ready-to-log texts of the session; nothing here
// logs or touches the configuration.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "src/net/http_client.hpp"

namespace vt::link {

struct TokenPair {
  std::string token;
  std::string refresh_token;
  bool operator==(const TokenPair&) const = default;
};

// The refresh endpoint for `ws_url`: ws -> http, wss -> https, the host as
// the parser writes it, a non-default port kept, path and query dropped,
// then "/api/v1/gateway/refresh". Errors: "无效的 ws_url: {}",
// "不支持的协议: {}", "ws_url 缺少主机名".
[[nodiscard]] Result<std::string> refresh_endpoint(std::string_view ws_url);

// Tokens travel unescaped in the connect address's query: a byte that
// cannot stand there (a line break, NUL, TAB, a blank, ESC, any control,
// '#', non-ASCII) would split the upgrade request or leave a session that
// never connects. Every reader of tokens from the control plane (refresh,
// login, pairing) refuses such a token, and one longer than kMaxTokenBytes:
// far beyond any signed token, and within what a server takes in a request
// line.
inline constexpr std::size_t kMaxTokenBytes = 8192;
enum class TokenFault { None, Unfit, TooLong };
TokenFault token_fault(std::string_view token);
// "{source}的 {which} 含回车或换行" or "{source}的 {which} 过长（超过 8192 字节）".
std::string token_refusal(std::string_view source, std::string_view which, TokenFault fault);

// Reads a refresh reply body: a JSON object with string "token" and
// "refresh_token" (empty strings accepted), neither with a token fault.
// Errors: "续期响应解析失败: {}", "续期响应缺少 token",
// "续期响应缺少 refresh_token", "续期响应的 token 含回车或换行",
// "续期响应的 refresh_token 含回车或换行", "续期响应的 token 过长（超过 8192
// 字节）", "续期响应的 refresh_token 过长（超过 8192 字节）".
[[nodiscard]] Result<TokenPair> parse_refresh_reply(std::string_view body);

// The whole exchange with a time limit of `timeout`. Further errors:
// "续期请求失败: {}" (transport or time-out), "续期被拒绝 (HTTP {})".
boost::asio::awaitable<Result<TokenPair>> refresh_tokens(net::HttpClient& http, std::string ws_url,
                                                         std::string refresh_token, std::chrono::milliseconds timeout);

}  // namespace vt::link
