#include "src/link/pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <utility>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/ws_client.hpp"

namespace vt::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using json::Json;

namespace {

constexpr std::string_view kLog = "quillon_client_lib::pair";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One channel: its stream and resolver, ended from the deadline timer.
template <class Ws>
struct Channel {
  template <class... A>
  explicit Channel(const asio::any_io_executor& ex, A&&... a) : ws(std::forward<A>(a)...), resolver(ex) {}
  void abort() {
    resolver.cancel();
    ErrorCode ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  Ws ws;
  tcp::resolver resolver;
  bool timed_out = false;
};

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

std::string host_header(const Url& u) {
  std::string h = u.host_for_url();
  if (u.port) h += fmt::format(":{}", *u.port);
  return h;
}

std::string request_target(const Url& u) {
  std::string t = u.path.empty() ? "/" : u.path;
  if (u.query) t += "?" + *u.query;
  return t;
}

std::string text_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unique_ptr<asio::ssl::context> tls_context(const PairOptions& opt) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ErrorCode ec;
  ctx->set_default_verify_paths(ec);  // without a store nothing verifies: fails closed
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!opt.extra_ca_pem.empty()) ctx->add_certificate_authority(asio::buffer(opt.extra_ca_pem), ec);
  return ctx;
}

// Connect (under the deadline), then read until "paired" or the end.
template <class Ws>
asio::awaitable<Result<PairedCredentials>> converse(std::shared_ptr<Channel<Ws>> ch, Url url, std::string shown,
                                                    PairOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, opt.connect_timeout);
  deadline.async_wait([weak = std::weak_ptr<Channel<Ws>>(ch)](ErrorCode ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->timed_out = true;
      c->abort();
    }
  });

  ErrorCode ec;
  std::string failure;
  auto endpoints = co_await ch->resolver.async_resolve(url.host, std::to_string(url.effective_port().value_or(0)),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !ch->timed_out) {
    co_await beast::get_lowest_layer(ch->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (!ec && !ch->timed_out) {
      auto& tls = ch->ws.next_layer();
      ErrorCode not_ip;
      (void)asio::ip::make_address(url.host, not_ip);
      // SNI carries host names only, never address literals.
      if (not_ip && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                             static_cast<void*>(const_cast<char*>(url.host.c_str()))) != 1) {
        failure = "无法设置 SNI";
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      if (failure.empty()) {
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  if (!ec && failure.empty() && !ch->timed_out) {
    ch->ws.read_message_max(kMaxPairMessageBytes);
    // A plain upgrade: no header beyond what the handshake needs.
    ch->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    websocket::response_type response;
    co_await ch->ws.async_handshake(response, host_header(url), request_target(url),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      failure = fmt::format("{} (HTTP {})", ec.message(), response.result_int());
    }
  }
  deadline.cancel();
  if (ch->timed_out) {
    co_return fail(fmt::format("连接配对通道超时（{}秒）: {}",
                               std::chrono::duration_cast<std::chrono::seconds>(opt.connect_timeout).count(), shown));
  }
  if (ec || !failure.empty()) co_return fail(fmt::format("连接配对通道失败: {}", failure.empty() ? ec.message() : failure));

  log::info(kLog, "[pair] 已连接，等待网页配对...");
  beast::flat_buffer buffer;
  for (;;) {
    co_await ch->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return fail("配对连接已关闭");
    if (ec) co_return fail(fmt::format("配对连接错误: {}", ec.message()));
    bool text_frame = ch->ws.got_text();
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!text_frame) continue;
    auto msg = json::parse(frame);
    if (!msg || !msg->is_object()) continue;
    auto type = msg->find("type");
    if (type == msg->end() || !type->is_string() || type->get<std::string>() != "paired") continue;
    auto token = msg->find("token");
    if (token == msg->end() || !token->is_string()) co_return fail("配对消息缺少 token");
    PairedCredentials creds{token->get<std::string>(), text_member(*msg, "refresh_token"),
                            text_member(*msg, "user_uuid")};
    log::info(kLog, "[pair] 配对成功! user_uuid={} refresh_token={}", creds.user_uuid,
              creds.refresh_token.empty() ? "false" : "true");
    ch->ws.text(true);
    static constexpr std::string_view kAck = R"({"type":"paired_ack"})";
    co_await ch->ws.async_write(asio::buffer(kAck), asio::redirect_error(asio::use_awaitable, ec));
    co_return creds;  // a failed acknowledgement does not undo the pairing
  }
}

asio::awaitable<Result<PairedCredentials>> wait_on_strand(std::string channel, PairOptions opt) {
  std::string shown(text::strip_query_fragment(channel));
  log::info(kLog, "[pair] 连接待配对通道: {}", shown);
  auto url = parse_url(channel);
  if (!url) co_return fail(fmt::format("连接配对通道失败: {}", url.error()));
  if (url->scheme != "ws" && url->scheme != "wss") co_return fail("连接配对通道失败: URL scheme not supported");
  if (url->host.empty()) co_return fail("连接配对通道失败: URL has no host");
  auto ex = co_await asio::this_coro::executor;
  if (url->scheme == "wss") {
    auto tls = tls_context(opt);
    auto ch = std::make_shared<Channel<TlsWs>>(ex, ex, *tls);
    co_return co_await converse(std::move(ch), std::move(*url), std::move(shown), std::move(opt));
  }
  auto ch = std::make_shared<Channel<PlainWs>>(ex, ex);
  co_return co_await converse(std::move(ch), std::move(*url), std::move(shown), std::move(opt));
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

asio::awaitable<void> run_pairing_session(std::string server_url, std::string code, AppState cells,
                                          PairOptions options) {
  auto creds = co_await wait_for_pairing(server_url, std::move(code), std::move(options));
  if (!creds) {
    co_await put(*cells.pairing, false);
    co_await put(*cells.pair_error, fmt::format("配对连接失败: {}", creds.error()));
    log::warn(target::lib, "[pair] 配对失败: {}", creds.error());
    co_return;
  }
  auto cfg = co_await client_config().lock();
  cfg->ws_url = server_url;
  cfg->token = creds->token;
  cfg->refresh_token = creds->refresh_token;
  (void)save_config_file(*cfg, config_path());  // the new values stand in memory either way
  register_page_roots(*cfg);
  co_await put(*cells.pairing, false);
  co_await put(*cells.user_uuid, creds->user_uuid);
  co_await put(*cells.pair_error, std::string());
  log::info(target::lib, "[pair] 配对成功，已保存配置，等待重连");
  end_session_for_config_change();
}

asio::awaitable<Result<Json>> start_pairing(std::string server_url, AppState cells) {
  if (server_url.empty()) {
    auto cfg = co_await client_config().lock();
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

boost::asio::awaitable<Reply> cmd_start_pairing(CommandCall call) {
  auto server = call.args.text("serverUrl");
  if (!server) co_return fail(server.error());
  auto state = app_state_of(call.app);
  co_return co_await start_pairing(std::move(*server), *state);
}

}  // namespace vt::app
