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

#include <cerrno>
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
using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;

// An idle keep-alive connection is closed after this.
constexpr std::chrono::seconds kIdleHttp{60};
// Out of descriptors, accepting is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{100};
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

Response bare_reply(unsigned version, http::status status, const Json& body) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(false);
  res.body() = dump(body);
  res.prepare_payload();
  return res;
}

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
bool from_here(const RequestHead& head, std::uint16_t port) {
  if (!one_of_our_names(head[http::field::host], "", port)) return false;
  auto origin = head.find(http::field::origin);
  return origin == head.end() || one_of_our_names(origin->value(), "http://", port);
}

// The login of the bearer token, when the request names exactly one.
std::optional<LoginId> bearer_login(const RequestHead& head, const TokenBook& tokens) {
  constexpr std::string_view kBearer = "Bearer ";
  if (head.count(http::field::authorization) != 1) return std::nullopt;
  std::string_view auth = head[http::field::authorization];
  if (!auth.starts_with(kBearer)) return std::nullopt;
  return tokens.login_of(auth.substr(kBearer.size()));
}

bool is_page(const RequestHead& head, const Context& ctx) {
  auto login = bearer_login(head, ctx.tokens);
  return login && ctx.relay.is_client(*login);
}

// Why a request is refused on its head alone, before any of its body is
// read: a body from elsewhere or for nobody is never held.
std::optional<std::pair<http::status, std::string>> refusal(const RequestHead& head, const Context& ctx) {
  // Several of these could name different things to different readers.
  for (auto field : {http::field::host, http::field::origin, http::field::authorization}) {
    if (head.count(field) > 1) {
      return std::pair{http::status::bad_request, fmt::format("more than one {} header", to_string(field))};
    }
  }
  if (!from_here(head, ctx.port)) {
    return std::pair{http::status::forbidden, std::string("not from this machine's own address")};
  }
  if (path_of(head.target()).starts_with("/dev/") && !is_page(head, ctx)) {
    return std::pair{http::status::unauthorized, std::string("unknown token")};
  }
  return std::nullopt;
}

// The page's calls carry file contents; nothing else needs more than a login.
std::uint64_t body_limit(const RequestHead& head) {
  return path_of(head.target()).starts_with("/dev/") ? kMaxBodyBytes : kMaxSmallBodyBytes;
}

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
  auto body = parse_object(req.body());
  if (!body) return json_reply(req, http::status::bad_request, Json{{"detail", body.error()}});
  auto tokens = ctx.tokens.login(text_member(*body, "account"), text_member(*body, "password"));
  if (!tokens) {
    std::cout << "dev-control-plane: login refused" << std::endl;
    return json_reply(req, http::status::unauthorized,
                      Json{{"detail", "wrong password: any account logs in with the password run-dev prints"}});
  }
  std::cout << "dev-control-plane: login accepted" << std::endl;
  return json_reply(req, http::status::ok, token_body(*tokens, true));
}

Response refresh(const Request& req, Context& ctx) {
  auto body = parse_object(req.body());
  auto tokens = body ? ctx.tokens.refresh(text_member(*body, "refresh_token")) : std::nullopt;
  std::cout << "dev-control-plane: token refresh " << (tokens ? "accepted" : "refused") << std::endl;
  if (!tokens) return json_reply(req, http::status::unauthorized, Json{{"detail", "unknown refresh token"}});
  return json_reply(req, http::status::ok, token_body(*tokens, false));
}

asio::awaitable<Response> relay_call(const Request& req, Context& ctx) {
  auto body = parse_object(req.body());
  if (!body) co_return json_reply(req, http::status::bad_request, Json{{"error", body.error()}});
  std::string method = text_member(*body, "method");
  if (method.empty()) {
    co_return json_reply(req, http::status::bad_request,
                         Json{{"error", "expected {\"method\": text, \"params\": object}"}});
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
  // The page's token was judged with the head (refusal()).
  if (path.starts_with("/dev/")) {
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

asio::awaitable<void> serve_session(beast::tcp_stream stream, Request req, Context& ctx, LoginId login) {
  beast::get_lowest_layer(stream).expires_never();
  auto link = std::make_shared<Link>(std::move(stream));
  link->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  link->ws.read_message_max(kMaxFrameBytes);
  link->ws.text(true);
  ErrorCode ec;
  co_await link->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  Relay::Peer peer = peer_of(link);
  // Another login's session may have come first while this one shook hands.
  const std::optional<std::uint64_t> attached = ctx.relay.attach(std::move(peer), login);
  if (!attached) {
    co_await link->ws.async_close(websocket::close_code::policy_error, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  const std::uint64_t session = *attached;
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

// The answer that ends a connection; built outside the coroutines (g++ 12
// miscompiles a braced list inside a co_await expression).
Response refusal_reply(unsigned version, http::status status, std::string_view key, std::string_view text) {
  return bare_reply(version, status, Json{{key, text}});
}

constexpr std::string_view kTooLarge = "body too large";

asio::awaitable<void> refuse(beast::tcp_stream& stream, Response res) {
  ErrorCode ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_connection(tcp::socket socket, Context& ctx) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The head alone decides the bound (body_limit()).
    parser.body_limit(boost::none);
    stream.expires_after(kIdleHttp);
    ErrorCode ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const RequestHead& head = parser.get().base();
    if (auto why = refusal(head, ctx)) {
      co_await refuse(stream, refusal_reply(head.version(), why->first, "error", why->second));
      co_return;
    }
    const std::uint64_t limit = body_limit(head);
    if (parser.content_length().value_or(0) > limit) {
      co_await refuse(stream, refusal_reply(head.version(), http::status::payload_too_large, "error", kTooLarge));
      co_return;
    }
    // What a chunked body may add up to.
    parser.body_limit(limit);
    if (head[http::field::expect] == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await refuse(stream, refusal_reply(head.version(), http::status::payload_too_large, "error", kTooLarge));
      co_return;
    }
    if (ec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req) && path_of(req.target()) == "/ws") {
      auto token = query_value(req.target(), "token");
      auto login = token ? ctx.tokens.login_of(*token) : std::nullopt;
      if (!login) {
        std::cout << "dev-control-plane: session refused (unknown token)" << std::endl;
        co_await refuse(stream, refusal_reply(req.version(), http::status::unauthorized, "detail", "unknown token"));
        co_return;
      }
      if (!ctx.relay.admits(*login)) {
        std::cout << "dev-control-plane: session refused (the client's session is connected)" << std::endl;
        co_await refuse(stream, refusal_reply(req.version(), http::status::conflict, "detail",
                                              "the client's session is connected; another login's cannot replace it"));
        co_return;
      }
      co_await serve_session(std::move(stream), std::move(req), ctx, *login);
      co_return;
    }
    stream.expires_never();
    Response res = co_await route(req, ctx);
    stream.expires_after(kIdleHttp);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

// Accepting fails at once, again and again, while the process (or the
// system) is out of descriptors or memory and a connection waits: such a
// failure is waited out instead. Its errno, else 0; judged without the
// error category's virtual members, as plainly as the shortage demands.
int out_of_resources(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return 0;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM ? v : 0;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Context& ctx) {
  asio::steady_timer pause(acceptor.get_executor());
  bool short_of_resources = false;
  for (;;) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (const int err = ec ? out_of_resources(ec) : 0) {
      if (!short_of_resources) {
        // No error text: it is looked up through a virtual call, which a
        // sanitizer would judge with a descriptor the process does not have.
        const char* what = err == ENOBUFS || err == ENOMEM ? "memory" : "descriptors";
        std::cout << "dev-control-plane: cannot accept (out of " << what << ", errno " << err << "); waiting"
                  << std::endl;
      }
      short_of_resources = true;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (ec) continue;
    short_of_resources = false;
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
