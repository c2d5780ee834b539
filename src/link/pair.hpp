#pragma once
// Device pairing: a six-symbol code published in AppState, and a detached
// task that waits on the control plane's pairing channel
// ("{server without trailing /}/pair?code={code}") for the "paired" message,
// acknowledges it, stores ws_url and both tokens, and ends the live session
// so it reconnects with them.
//
// Thread rules: runtime tasks only. Lock order: client_config before one
// AppState cell at a time; start_pairing releases the config lock before it
// touches a cell.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/client/app_state.hpp"
#include "src/client/command_call.hpp"

namespace vt::link {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairCodeLength = 6;
// Name lookup, TCP, TLS and upgrade together.
inline constexpr std::chrono::milliseconds kPairConnectTimeout{10000};

// Six independent uniform draws from the alphabet (OpenSSL's CSPRNG with
// rejection sampling). Fails only when the random source fails.
[[nodiscard]] Result<std::string> generate_pair_code();

// The server URL with every trailing "/" removed, then "/pair?code=" and the code.
std::string pairing_channel_url(std::string_view server_url, std::string_view code);

struct PairedCredentials {
  std::string token;
  std::string refresh_token;
  std::string user_uuid;
};

struct PairOptions {
  std::chrono::milliseconds connect_timeout = kPairConnectTimeout;
  std::string extra_ca_pem;  // trust anchors beyond the system store (tests only)
};

// The conversation on the channel. Errors: "连接配对通道超时（{}秒）: {}",
// "连接配对通道失败: {}", "配对连接已关闭", "配对连接错误: {}",
// "配对消息缺少 token", "配对消息的 token 含回车或换行",
// "配对消息的 refresh_token 含回车或换行" (a token that cannot go into the
// connect address, token_fault), or "配对消息的 token 过长（超过 8192 字节）"
// and the same for refresh_token. A message is taken up to the session's own
// limit (kMaxIncomingMessageBytes); a larger one ends the channel. Its read
// holds json::kMaxValues values at most.
boost::asio::awaitable<Result<PairedCredentials>> wait_for_pairing(std::string server_url, std::string code,
                                                                   PairOptions options = {});

// The detached task's body: the outcome lands in AppState, client_config,
// config.json and the log only.
boost::asio::awaitable<void> run_pairing_session(std::string server_url, std::string code, client::AppState cells,
                                                 PairOptions options = {});

// The command body: an empty `server_url` means the configured ws_url.
// {"code": code}; fails only when no code can be drawn.
boost::asio::awaitable<Result<json::Json>> start_pairing(std::string server_url, client::AppState cells);

// The `start_pairing` command.
boost::asio::awaitable<client::Reply> cmd_start_pairing(client::CommandCall call);

}  // namespace vt::link
