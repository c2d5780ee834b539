#include "src/link/pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <utility>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/url.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/refresh.hpp"
#include "src/link/ws_client.hpp"
#include "src/net/url_policy.hpp"
#include "src/net/ws_connect.hpp"

namespace vt::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;
using json::Json;

namespace {

// A uniform index below `n` (n <= 256): bytes at or above the largest
// multiple of n are redrawn, so no symbol is favoured.
Result<std::size_t> uniform_index(std::size_t n) {
  const unsigned limit = 256u - (256u % static_cast<unsigned>(n));
  for (;;) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return fail("系统随机源不可用");
    if (b < limit) return static_cast<std::size_t>(b % n);
  }
}

// Reads until "paired" or the end of the channel.
asio::awaitable<Result<PairedCredentials>> converse(net::WsStream ws) {
  const json::GiveBackOnExit give_back;  // what the channel's messages held
  log::info(client::target::pair, "[pair] 已连接，等待网页配对...");
  ErrorCode ec;
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.read(buffer, ec);
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return fail("配对连接已关闭");
    if (ec) co_return fail(fmt::format("配对连接错误: {}", ec.message()));
    if (!ws.got_text()) {
      buffer.clear();
      continue;
    }
    // Read where it lies (a flat buffer is one piece), not from a copy.
    auto msg = json::parse(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    buffer.clear();
    if (!msg || !msg->is_object()) continue;
    const std::string* type = json::string_member(*msg, "type");
    if (type == nullptr || *type != "paired") continue;
    const std::string* token = json::string_member(*msg, "token");
    if (token == nullptr) co_return fail("配对消息缺少 token");
    PairedCredentials creds{*token, json::string_or_empty(*msg, "refresh_token"),
                            json::string_or_empty(*msg, "user_uuid")};
    if (auto f = token_fault(creds.token); f != TokenFault::None) co_return fail(token_refusal("配对消息", "token", f));
    if (auto f = token_fault(creds.refresh_token); f != TokenFault::None) {
      co_return fail(token_refusal("配对消息", "refresh_token", f));
    }
    log::info(client::target::pair, "[pair] 配对成功! user_uuid={} refresh_token={}", creds.user_uuid,
              creds.refresh_token.empty() ? "false" : "true");
    ws.text(true);
    static constexpr std::string_view kAck = R"({"type":"paired_ack"})";
    co_await ws.write(asio::buffer(kAck), ec);
    co_return creds;  // a failed acknowledgement does not undo the pairing
  }
}

asio::awaitable<Result<PairedCredentials>> wait_on_strand(std::string channel, PairOptions opt) {
  std::string shown = net::loggable_url(channel);
  log::info(client::target::pair, "[pair] 连接待配对通道: {}", shown);
  auto url = parse_url(channel);
  if (!url) co_return fail(fmt::format("连接配对通道失败: {}", url.error()));
  net::WsConnectOptions options{opt.connect_timeout, kMaxIncomingMessageBytes, nullptr};
  if (url->scheme == "wss") options.tls = net::make_tls_client_context(opt.extra_ca_pem);
  auto ex = co_await asio::this_coro::executor;
  net::WsConnect attempt(ex, std::move(options));
  auto ws = co_await attempt.run(*url);
  if (!ws && ws.error().fault == net::WsConnectFault::TimedOut) {
    co_return fail(fmt::format("连接配对通道超时（{}秒）: {}",
                               std::chrono::duration_cast<std::chrono::seconds>(opt.connect_timeout).count(), shown));
  }
  if (!ws) co_return fail(fmt::format("连接配对通道失败: {}", ws.error().text));
  co_return co_await converse(std::move(*ws));
}

// One cell written under its own lock, released before the next one.
template <class T>
asio::awaitable<void> put(AsyncCell<T>& cell, T value) {
  auto v = co_await cell.lock();
  *v = std::move(value);
}

}  // namespace

Result<std::string> generate_pair_code() {
  std::string code;
  code.reserve(kPairCodeLength);
  for (std::size_t i = 0; i < kPairCodeLength; ++i) {
    auto idx = uniform_index(kPairingAlphabet.size());
    if (!idx) return fail(idx.error());
    code.push_back(kPairingAlphabet[*idx]);
  }
  return code;
}

std::string pairing_channel_url(std::string_view server_url, std::string_view code) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return fmt::format("{}/pair?code={}", server_url, code);
}

asio::awaitable<Result<PairedCredentials>> wait_for_pairing(std::string server_url, std::string code,
                                                            PairOptions options) {
  // One strand: the deadline timer and the stream never run at once.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = wait_on_strand(pairing_channel_url(server_url, code), std::move(options));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> run_pairing_session(std::string server_url, std::string code, client::AppState cells,
                                          PairOptions options) {
  auto creds = co_await wait_for_pairing(server_url, std::move(code), std::move(options));
  if (!creds) {
    // The outcome goes in before the flag drops: a status read that sees the end sees why.
    co_await put(*cells.pair_error, fmt::format("配对连接失败: {}", creds.error()));
    co_await put(*cells.pairing, false);
    log::warn(client::target::lib, "[pair] 配对失败: {}", creds.error());
    co_return;
  }
  auto cfg = co_await client::client_config().lock();
  cfg->ws_url = server_url;
  cfg->token = creds->token;
  cfg->refresh_token = creds->refresh_token;
  client::save_config_or_log(*cfg, client::config_path(), "保存配对凭据");
  client::register_page_roots(*cfg);
  co_await put(*cells.user_uuid, creds->user_uuid);
  co_await put(*cells.pair_error, std::string());
  co_await put(*cells.pairing, false);
  log::info(client::target::lib, "[pair] 配对成功，已保存配置，等待重连");
  end_session_for_config_change();
}

asio::awaitable<Result<Json>> start_pairing(std::string server_url, client::AppState cells) {
  if (server_url.empty()) {
    auto cfg = co_await client::client_config().lock();
    server_url = cfg->ws_url;
  }
  auto code = generate_pair_code();
  if (!code) co_return fail(fmt::format("生成配对码失败: {}", code.error()));
  co_await put(*cells.pair_code, *code);
  co_await put(*cells.pairing, true);
  co_await put(*cells.pair_error, std::string());
  Runtime::global().spawn(run_pairing_session(std::move(server_url), *code, cells));
  co_return Json{{"code", *code}};
}

boost::asio::awaitable<client::Reply> cmd_start_pairing(client::CommandCall call) {
  auto server = call.args.text("serverUrl");
  if (!server) co_return fail(server.error());
  auto state = client::app_state_of(call.app);
  co_return co_await start_pairing(std::move(*server), *state);
}

}  // namespace vt::link
