#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <deque>
#include <iostream>
#include <optional>
#include <string_view>

// The demo page, embedded at build time from page/.
namespace vt::devcp::page {
std::optional<std::string_view> text(std::string_view file_name);
}  // namespace vt::devcp::page

namespace vt::devcp {

struct ServerContext {
  TokenBook& tokens;
  Relay& relay;
  std::uint16_t port;
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An idle keep-alive connection is closed after this.
constexpr std::chrono::seconds kIdleHttp{60};
// The largest frame the client's session may send (a file read's reply).
constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

using Context = ServerContext;

struct Asset {
  std::string_view path;
  std::string_view file;
  std::string_view type;
};

constexpr Asset kAssets[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/demo.js", "demo.js", "text/javascript; charset=utf-8"},
    {"/demo.css", "demo.css", "text/css; charset=utf-8"},
};

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of `key` in the query of `target`, as sent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view();
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

Response reply(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_reply(const Request& req, http::status status, const Json& body) {
  return reply(req, status, dump(body), "application/json");
}

Response asset_reply(const Request& req, const Asset& asset) {
  auto text = page::text(asset.file);
  if (!text) return json_reply(req, http::status::not_found, Json{{"error", "not found"}});
  Response res = reply(req, http::status::ok, std::string(*text), asset.type);
  res.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

bool one_of_our_names(std::string_view authority, std::string_view prefix, std::uint16_t port) {
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    if (authority == fmt::format("{}{}:{}", prefix, host, port)) return true;
  }
  return false;
}

// Host and Origin as the header comment of server.hpp says.
bool from_here(const Request& req, std::uint16_t port) {
  if (!one_of_our_names(req[http::field::host], "", port)) return false;
  auto origin = req.find(http::field::origin);
  return origin == req.end() || one_of_our_names(origin->value(), "http://", port);
}

bool bearer_ok(const Request& req, const TokenBook& tokens) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = req[http::field::authorization];
  return auth.starts_with(kBearer) && tokens.accepts(auth.substr(kBearer.size()));
}

// The request body as a JSON object, or none.
std::optional<Json> body_object(const Request& req) { return parse_object(req.body()); }

std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json token_body(const Tokens& t, bool with_user) {
  Json j{{"token", t.token}, {"refresh_token", t.refresh_token}};
  if (with_user) j["user_uuid"] = t.user_uuid;
  return j;
}

Response login(const Request& req, Context& ctx) {
  auto body = body_object(req);
  if (!body) return json_reply(req, http::status::bad_request, Json{{"detail", "expected a JSON object"}});
  auto tokens = ctx.tokens.login(text_member(*body, "account"), text_member(*body, "password"));
  if (!tokens) {
    std::cout << "dev-control-plane: login refused" << std::endl;
    return json_reply(req, http::status::unauthorized,
                      Json{{"detail", "wrong password: any account logs in here with the password \"demo\""}});
  }
  std::cout << "dev-control-plane: login accepted" << std::endl;
  return json_reply(req, http::status::ok, token_body(*tokens, true));
}

Response refresh(const Request& req, Context& ctx) {
  auto body = body_object(req);
  auto tokens = body ? ctx.tokens.refresh(text_member(*body, "refresh_token")) : std::nullopt;
  std::cout << "dev-control-plane: token refresh " << (tokens ? "accepted" : "refused") << std::endl;
  if (!tokens) return json_reply(req, http::status::unauthorized, Json{{"detail", "unknown refresh token"}});
  return json_reply(req, http::status::ok, token_body(*tokens, false));
}

asio::awaitable<Response> relay_call(const Request& req, Context& ctx) {
  auto body = body_object(req);
  std::string method = body ? text_member(*body, "method") : std::string();
  if (method.empty()) {
    co_return json_reply(req, http::status::bad_request, Json{{"error", "expected {\"method\": text, \"params\": object}"}});
  }
  Json params = body->contains("params") ? (*body)["params"] : Json::object();
  auto answer = co_await ctx.relay.call(std::move(method), std::move(params), kCallLimit);
  if (!answer) co_return json_reply(req, http::status::service_unavailable, Json{{"error", answer.error()}});
  co_return json_reply(req, http::status::ok, Json{{"reply", std::move(*answer)}});
}

asio::awaitable<Response> route(const Request& req, Context& ctx) {
  const std::string_view path = path_of(req.target());
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  if (get && path == "/api/health") co_return json_reply(req, http::status::ok, Json{{"status", "ok"}});
  if (post && path == "/api/v1/gateway/login") co_return login(req, ctx);
  if (post && path == "/api/v1/gateway/refresh") co_return refresh(req, ctx);
  if (path.starts_with("/dev/")) {
    if (!bearer_ok(req, ctx.tokens)) co_return json_reply(req, http::status::unauthorized, Json{{"error", "unknown token"}});
    if (get && path == "/dev/state") co_return json_reply(req, http::status::ok, ctx.relay.state());
    if (post && path == "/dev/call") co_return co_await relay_call(req, ctx);
  }
  if (get) {
    for (const Asset& a : kAssets) {
      if (path == a.path) co_return asset_reply(req, a);
    }
  }
  co_return json_reply(req, http::status::not_found, Json{{"error", "not found"}});
}

// One WebSocket session: its frames go out in queue order from one writer.
struct Link {
  explicit Link(beast::tcp_stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}

  void push(std::string frame) {
    if (closed) return;
    queue.push_back(std::move(frame));
    wake.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    queue.clear();
    wake.cancel();
    ErrorCode ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<std::string> queue;
  bool closed = false;
};

asio::awaitable<void> write_frames(std::shared_ptr<Link> link) {
  while (!link->closed) {
    if (link->queue.empty()) {
      link->wake.expires_at(asio::steady_timer::time_point::max());
      ErrorCode ec;
      co_await link->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::string frame = std::move(link->queue.front());
    link->queue.pop_front();
    ErrorCode ec;
    co_await link->ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  link->close();
}

// Built outside any coroutine: g++ 12 destroys an aggregate made of
// temporaries inside one twice.
Relay::Peer peer_of(const std::shared_ptr<Link>& link) {
  std::weak_ptr<Link> weak = link;
  Relay::Peer peer;
  peer.send = [weak](std::string frame) {
    if (auto l = weak.lock()) l->push(std::move(frame));
  };
  peer.close = [weak] {
    if (auto l = weak.lock()) l->close();
  };
  return peer;
}

asio::awaitable<void> serve_session(beast::tcp_stream stream, Request req, Context& ctx) {
  beast::get_lowest_layer(stream).expires_never();
  auto link = std::make_shared<Link>(std::move(stream));
  link->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  link->ws.read_message_max(kMaxFrameBytes);
  link->ws.text(true);
  ErrorCode ec;
  co_await link->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  Relay::Peer peer = peer_of(link);
  const std::uint64_t session = ctx.relay.attach(std::move(peer));
  asio::co_spawn(link->ws.get_executor(), write_frames(link), asio::detached);

  beast::flat_buffer buffer;
  while (!link->closed) {
    co_await link->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (link->ws.got_text()) {
      auto data = buffer.cdata();
      ctx.relay.on_frame(session, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
  ctx.relay.detach(session);
  link->close();
}

asio::awaitable<void> serve_connection(tcp::socket socket, Context& ctx) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    stream.expires_after(kIdleHttp);
    ErrorCode ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request req = parser.release();
    if (!from_here(req, ctx.port)) {
      Response res = json_reply(req, http::status::forbidden, Json{{"error", "not from this machine's own address"}});
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (websocket::is_upgrade(req) && path_of(req.target()) == "/ws") {
      auto token = query_value(req.target(), "token");
      if (token && ctx.tokens.accepts(*token)) {
        co_await serve_session(std::move(stream), std::move(req), ctx);
        co_return;
      }
      std::cout << "dev-control-plane: session refused (unknown token)" << std::endl;
      Response res = json_reply(req, http::status::unauthorized, Json{{"detail", "unknown token"}});
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    stream.expires_never();
    Response res = co_await route(req, ctx);
    stream.expires_after(kIdleHttp);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Context& ctx) {
  for (;;) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), ctx), asio::detached);
  }
}

}  // namespace

Server::Server(asio::io_context& ioc, TokenBook& tokens, Relay& relay)
    : ioc_(ioc), tokens_(tokens), relay_(relay), acceptor_(ioc) {}

Server::~Server() = default;

Result<std::uint16_t> Server::start(std::uint16_t port) {
  // Loopback only, whatever the port: this plane answers anyone who reaches it.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  ErrorCode ec;
  if (acceptor_.open(at.protocol(), ec); ec) return fail("open: " + ec.message());
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("reuse_address: " + ec.message());
  if (acceptor_.bind(at, ec); ec) return fail(fmt::format("bind 127.0.0.1:{}: {}", port, ec.message()));
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: " + ec.message());
  const std::uint16_t bound = acceptor_.local_endpoint().port();
  context_ = std::make_unique<Context>(Context{tokens_, relay_, bound});
  asio::co_spawn(ioc_, accept_loop(acceptor_, *context_), asio::detached);
  return bound;
}

}  // namespace vt::devcp
