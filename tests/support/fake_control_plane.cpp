#include "tests/support/fake_control_plane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

namespace vt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Requests to the fake are small except pushed test files.
constexpr std::size_t kMaxHttpBody = std::size_t{64} << 20;
// The fake reads whatever a test makes the client send, past the client's own
// caps: a file.read of the largest file it reads is a reply of about 1.34 GiB.
constexpr std::size_t kMaxWsMessage = std::size_t{3} << 29;

std::string id_key(const Json& id) { return id.dump(); }

std::map<std::string, std::string> split_query(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

template <class Req>
Headers headers_of(const Req& req) {
  Headers h;
  for (const auto& f : req) h.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return h;
}

// The id of a driver's reply that opens with it and goes on with another
// member than "error" (`{"id":7,"result":...`): read without parsing the
// rest, which for a large reply costs more than the client's own work.
std::optional<std::uint64_t> leading_id(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data() + kHead.size(), text.data() + text.size(), id);
  if (ec != std::errc{} || end == text.data() + kHead.size()) return std::nullopt;
  std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (!rest.starts_with(",\"") || rest.starts_with(",\"error\"")) return std::nullopt;
  return id;
}

// From this size a reply's text is parsed only when a test asks for it as
// JSON: the sanitizer build parses tens of MiB for a minute and more.
constexpr std::size_t kParseOnDemand = std::size_t{1} << 20;

// The id of a text that opens as the client writes a result,
// {"id":<number or plain string>,"result":..., and closes as an object;
// none otherwise (the text is then parsed whole).
std::optional<Json> opening_result_id(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (!text.starts_with(kHead) || !text.ends_with('}')) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  std::size_t end = 0;
  if (rest.starts_with('"')) {
    end = rest.find_first_of("\"\\", 1);
    if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
    ++end;
  } else {
    end = rest.find_first_not_of("0123456789");
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
  }
  if (!rest.substr(end).starts_with(",\"result\":")) return std::nullopt;
  Json id = Json::parse(rest.substr(0, end), nullptr, false);
  if (id.is_discarded()) return std::nullopt;
  return id;
}

struct Out {
  enum class Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
  std::uint16_t code = 1000;
};

struct Driver {
  std::size_t total = 0;
  std::size_t sent = 0;
  std::size_t done = 0;
  std::unordered_map<std::uint64_t, Clock::time_point> pending;
  std::vector<std::chrono::nanoseconds> round_trips;
  Clock::time_point start;
  std::promise<DriveStats> result;
  std::uint64_t next_id = 1u << 30;  // clear of test ids
  std::string tail;                  // what follows the id in each request
  std::size_t errors = 0;
};

}  // namespace

struct Conn {
  std::size_t index = 0;
  ConnectionInfo info;
  // io thread only:
  std::function<void(Out)> enqueue;
  std::function<void(bool)> hold_reading;
  std::unique_ptr<Driver> driver;
};

// Handlers capture the raw Impl: the destructor joins the thread before
// anything is torn down, and handlers left in the queue never run.
struct FakeControlPlane::Impl {
  std::optional<asio::ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer lifetime{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<HttpReply>> routes;
  std::map<std::string, std::size_t> route_hits;
  std::function<UpgradeDecision(const UpgradeRequest&)> decide;
  std::optional<PairScript> pair;
  std::vector<HttpRecord> http_log;
  std::vector<UpgradeRequest> upgrade_log;
  std::vector<std::string> server_names;
  bool silent = false;
  std::size_t silent_accepted = 0;
  std::size_t silent_ended = 0;
  std::size_t http_cut = 0;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<Frame> frame_log;
  std::map<std::pair<std::size_t, std::string>, std::pair<Json, std::string>> replies;

  template <class F>
  void locked(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }

  template <class P>
  bool wait(P pred, Ms limit) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }

  void push(std::size_t conn, Out out) {
    asio::post(ioc, [self = this, conn, out = std::move(out)]() mutable {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(self->mu);
        if (conn < self->conns.size()) c = self->conns[conn];
      }
      if (c && c->enqueue) c->enqueue(std::move(out));
    });
  }

  void record_frame(const std::shared_ptr<Conn>& c, FrameKind kind, std::string data) {
    if (c->driver) return;
    locked([&] { frame_log.push_back(Frame{c->index, kind, std::move(data), Clock::now()}); });
  }

  // A text frame from the client: a driver reply, a reply by id, or just a frame.
  void on_client_text(const std::shared_ptr<Conn>& c, std::string text) {
    const auto arrived = Clock::now();  // before the parse: a large reply takes a while to read
    if (c->driver) {
      if (auto id = leading_id(text)) {
        drive_reply(*c, *id, false);
        return;
      }
      auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned())
        drive_reply(*c, j["id"].get<std::uint64_t>(), j.contains("error"));
      return;
    }
    if (text.size() >= kParseOnDemand) {
      if (auto id = opening_result_id(text)) {
        // Kept unparsed (a null value) until wait_reply asks for it.
        locked([&] {
          replies[{c->index, id_key(*id)}] = {Json(), text};
          frame_log.push_back(Frame{c->index, FrameKind::Text, std::move(text), arrived});
        });
        return;
      }
    }
    auto j = Json::parse(text, nullptr, false);
    locked([&] {
      if (j.is_object() && j.contains("id") && (j.contains("result") || j.contains("error"))) {
        replies[{c->index, id_key(j["id"])}] = {j, text};
      }
      frame_log.push_back(Frame{c->index, FrameKind::Text, std::move(text), arrived});
    });
  }

  void drive_send(Conn& c) {
    Driver& d = *c.driver;
    std::uint64_t id = d.next_id++;
    d.pending[id] = Clock::now();
    ++d.sent;
    c.enqueue(Out{Out::Kind::Text, fmt::format(R"({{"id":{}{})", id, d.tail)});
  }

  void drive_reply(Conn& c, std::uint64_t id, bool error) {
    Driver& d = *c.driver;
    auto it = d.pending.find(id);
    if (it == d.pending.end()) return;
    if (error) ++d.errors;
    auto now = Clock::now();
    d.round_trips.push_back(now - it->second);
    d.pending.erase(it);
    ++d.done;
    if (d.sent < d.total) drive_send(c);
    if (d.done == d.total) finish_drive(c, true);
  }

  void finish_drive(Conn& c, bool complete) {
    if (!c.driver) return;
    DriveStats s;
    s.round_trips = std::move(c.driver->round_trips);
    s.elapsed = Clock::now() - c.driver->start;
    s.complete = complete;
    s.errors = c.driver->errors;
    c.driver->result.set_value(std::move(s));
    c.driver.reset();
  }

  std::optional<HttpReply> route(const std::string& path) {
    std::lock_guard lk(mu);
    auto it = routes.find(path);
    if (it == routes.end() || it->second.empty()) return std::nullopt;
    std::size_t& hit = route_hits[path];
    const HttpReply& r = it->second[std::min(hit, it->second.size() - 1)];
    ++hit;
    return r;
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(Stream stream);
  template <class Stream>
  asio::awaitable<void> serve_ws(websocket::stream<Stream> ws, http::request<http::string_body> req,
                                 UpgradeDecision decision, std::vector<std::pair<Ms, std::string>> greet);
  asio::awaitable<void> serve_tls(tcp::socket socket);
  asio::awaitable<void> hold_silent(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> stall(Stream& stream, const HttpReply& reply);
};

template <class Stream>
asio::awaitable<void> FakeControlPlane::Impl::stall(Stream& stream, const HttpReply& reply) {
  std::string head =
      reply.unsized ? fmt::format("HTTP/1.1 {} Scripted\r\nConnection: close\r\n", reply.status)
                    : fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  head += reply.body.substr(0, std::min(reply.stall_after.value_or(reply.body.size()), reply.body.size()));
  ErrorCode ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (reply.unsized && !reply.stall_after) {
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    ec = {};
  }
  std::vector<char> scratch(4096);
  while (!ec) {
    co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  locked([&] { ++http_cut; });
}

asio::awaitable<void> FakeControlPlane::Impl::accept_loop() {
  for (;;) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    bool hold = false;
    locked([&] {
      hold = silent;
      if (hold) ++silent_accepted;
    });
    if (hold) {
      asio::co_spawn(ioc, hold_silent(std::move(socket)), asio::detached);
    } else if (tls) {
      asio::co_spawn(ioc, serve_tls(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(ioc, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
}

asio::awaitable<void> FakeControlPlane::Impl::hold_silent(tcp::socket socket) {
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    ErrorCode ec;
    co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  locked([&] { ++silent_ended; });
}

asio::awaitable<void> FakeControlPlane::Impl::serve_tls(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  ErrorCode ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  locked([&] { server_names.emplace_back(sni != nullptr ? sni : ""); });
  if (ec) co_return;
  co_await serve(std::move(stream));
}

template <class Stream>
asio::awaitable<void> FakeControlPlane::Impl::serve(Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    ErrorCode ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxHttpBody);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(req)) {
      UpgradeRequest up{target, path, split_query(target), headers_of(req)};
      std::function<UpgradeDecision(const UpgradeRequest&)> decider;
      std::optional<PairScript> pairing;
      locked([&] {
        upgrade_log.push_back(up);
        decider = decide;
        if (path == "/pair") pairing = pair;
      });
      UpgradeDecision decision;
      std::vector<std::pair<Ms, std::string>> greet;
      if (pairing) {
        auto code = up.query.find("code");
        if (code == up.query.end() || code->second != pairing->code) {
          decision = UpgradeDecision::refuse(404, "no such pairing code");
        } else {
          Json msg{{"type", "paired"},
                   {"token", pairing->token},
                   {"refresh_token", pairing->refresh_token},
                   {"user_uuid", pairing->user_uuid}};
          greet.emplace_back(pairing->delay, msg.dump());
        }
      } else if (decider) {
        decision = decider(up);
      }
      if (decision.kind == UpgradeDecision::Kind::Refuse) {
        http::response<http::string_body> res{static_cast<http::status>(decision.status), req.version()};
        res.body() = decision.body;
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      websocket::stream<Stream> ws(std::move(stream));
      co_await serve_ws(std::move(ws), std::move(req), decision, std::move(greet));
      co_return;
    }

    locked([&] {
      http_log.push_back(HttpRecord{std::string(req.method_string()), target, path, headers_of(req), req.body()});
    });
    HttpReply reply = route(path).value_or(HttpReply{404, "not scripted", {}, Ms(0)});
    if (reply.release_when) {
      const auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!reply.release_when() && std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(ioc, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } else if (reply.delay.count() > 0) {
      asio::steady_timer t(ioc, reply.delay);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.stall_after || reply.unsized) {
      co_await stall(stream, reply);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) locked([&] { ++http_cut; });
    if (ec || !req.keep_alive()) co_return;
  }
}

template <class Stream>
asio::awaitable<void> FakeControlPlane::Impl::serve_ws(websocket::stream<Stream> ws,
                                                       http::request<http::string_body> req, UpgradeDecision decision,
                                                       std::vector<std::pair<Ms, std::string>> greet) {
  ErrorCode ec;
  ws.read_message_max(kMaxWsMessage);
  ws.auto_fragment(false);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto c = std::make_shared<Conn>();
  c->info.target = std::string(req.target());
  c->info.opened = Clock::now();
  locked([&] {
    c->index = conns.size();
    conns.push_back(c);
  });

  std::deque<Out> queue;
  asio::steady_timer wake(ioc);
  asio::steady_timer unheld(ioc);
  bool ended = false;
  bool held = false;
  auto end = [&] {
    if (ended) return;
    ended = true;
    wake.cancel();
    unheld.cancel();
    beast::get_lowest_layer(ws).close();
  };
  c->enqueue = [&](Out out) {
    if (ended) return;
    queue.push_back(std::move(out));
    wake.cancel();
  };
  c->hold_reading = [&](bool hold) {
    held = hold;
    unheld.cancel();
  };

  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buf;
    if (decision.kind == UpgradeDecision::Kind::AcceptSilent) {
      // Raw bytes only: nothing is parsed, so nothing is answered.
      std::vector<char> scratch(64 * 1024);
      for (;;) {
        ErrorCode rec;
        co_await ws.next_layer().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, rec));
        if (rec) break;
      }
      end();
      co_return;
    }
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      FrameKind k = kind == websocket::frame_type::ping   ? FrameKind::Ping
                    : kind == websocket::frame_type::pong ? FrameKind::Pong
                                                          : FrameKind::Close;
      record_frame(c, k, std::string(payload));
    });
    for (;;) {
      while (held && !ended) {
        unheld.expires_at(asio::steady_timer::time_point::max());
        ErrorCode hec;
        co_await unheld.async_wait(asio::redirect_error(asio::use_awaitable, hec));
      }
      ErrorCode rec;
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, rec));
      if (rec) break;
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (ws.got_text())
        on_client_text(c, std::move(data));
      else
        record_frame(c, FrameKind::Binary, std::move(data));
    }
    end();
  };

  auto writer = [&]() -> asio::awaitable<void> {
    for (const auto& [delay, text] : greet) {
      if (delay.count() > 0) {
        asio::steady_timer t(ioc, delay);
        ErrorCode tec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, tec));
      }
      queue.push_back(Out{Out::Kind::Text, text});
    }
    while (!ended) {
      if (queue.empty()) {
        wake.expires_at(asio::steady_timer::time_point::max());
        ErrorCode wec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, wec));
        continue;
      }
      Out out = std::move(queue.front());
      queue.pop_front();
      ErrorCode wec;
      switch (out.kind) {
        case Out::Kind::Text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Out::Kind::Binary:
          ws.binary(true);
          co_await ws.async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Out::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(out.data), asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Out::Kind::Close:
          co_await ws.async_close(websocket::close_reason(out.code), asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Out::Kind::Drop:
          end();
          break;
      }
      if (wec) end();
    }
  };

  co_await (reader() && writer());
  c->enqueue = nullptr;
  c->hold_reading = nullptr;
  if (c->driver) finish_drive(*c, false);
  locked([&] {
    c->info.open = false;
    c->info.closed = Clock::now();
  });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return std::nullopt;
}

FakeControlPlane::FakeControlPlane() : FakeControlPlane(Options{}) {}

FakeControlPlane::FakeControlPlane(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  if (options.tls) {
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    m.tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.lifetime.expires_after(options.lifetime);
  m.lifetime.async_wait([&m](ErrorCode ec) {
    if (ec) return;
    std::fprintf(stderr, "fake control plane: lifetime exceeded, stopping\n");
    m.ioc.stop();
  });
  asio::co_spawn(m.ioc, m.accept_loop(), asio::detached);
  m.thread = std::thread([&m] { m.ioc.run(); });
}

FakeControlPlane::~FakeControlPlane() {
  Impl& m = *impl_;
  asio::post(m.ioc, [&m] {
    ErrorCode ec;
    m.acceptor.close(ec);
    m.lifetime.cancel();
    m.ioc.stop();
  });
  if (m.thread.joinable()) m.thread.join();
}

std::uint16_t FakeControlPlane::port() const { return impl_->port; }

std::string FakeControlPlane::ws_url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", impl_->tls ? "wss" : "ws", host, impl_->port, path);
}

std::string FakeControlPlane::http_base(std::string_view host) const {
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, impl_->port);
}

void FakeControlPlane::on_http(std::string path, HttpReply reply) {
  on_http(std::move(path), std::vector{std::move(reply)});
}

void FakeControlPlane::on_http(std::string path, std::vector<HttpReply> replies) {
  impl_->locked([&] {
    impl_->route_hits[path] = 0;
    impl_->routes[std::move(path)] = std::move(replies);
  });
}

std::vector<HttpRecord> FakeControlPlane::http_requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->http_log;
}

bool FakeControlPlane::wait_http_requests(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->http_log.size() >= n; }, limit);
}

void FakeControlPlane::on_upgrade(std::function<UpgradeDecision(const UpgradeRequest&)> decide) {
  impl_->locked([&] { impl_->decide = std::move(decide); });
}

std::vector<UpgradeRequest> FakeControlPlane::upgrades() const {
  std::lock_guard lk(impl_->mu);
  return impl_->upgrade_log;
}

bool FakeControlPlane::wait_upgrades(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->upgrade_log.size() >= n; }, limit);
}

std::vector<std::string> FakeControlPlane::tls_server_names() const {
  std::lock_guard lk(impl_->mu);
  return impl_->server_names;
}

void FakeControlPlane::set_silent(bool silent) {
  impl_->locked([&] { impl_->silent = silent; });
}

std::size_t FakeControlPlane::silent_accepts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->silent_accepted;
}

bool FakeControlPlane::wait_silent_accepts(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->silent_accepted >= n; }, limit);
}

bool FakeControlPlane::wait_http_replies_cut(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->http_cut >= n; }, limit);
}

bool FakeControlPlane::wait_silent_closed(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->silent_ended >= n; }, limit);
}

std::size_t FakeControlPlane::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

bool FakeControlPlane::wait_connections(std::size_t n, Ms limit) const {
  return impl_->wait([&] { return impl_->conns.size() >= n; }, limit);
}

ConnectionInfo FakeControlPlane::connection(std::size_t conn) const {
  std::lock_guard lk(impl_->mu);
  return conn < impl_->conns.size() ? impl_->conns[conn]->info : ConnectionInfo{};
}

bool FakeControlPlane::wait_closed(std::size_t conn, Ms limit) const {
  return impl_->wait([&] { return conn < impl_->conns.size() && !impl_->conns[conn]->info.open; }, limit);
}

std::vector<Frame> FakeControlPlane::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frame_log;
}

std::vector<Frame> FakeControlPlane::frames(std::size_t conn) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Frame> out;
  for (const auto& f : impl_->frame_log) {
    if (f.conn == conn) out.push_back(f);
  }
  return out;
}

bool FakeControlPlane::wait_frames(std::size_t conn, std::size_t n, Ms limit) const {
  return impl_->wait(
      [&] {
        return static_cast<std::size_t>(std::count_if(impl_->frame_log.begin(), impl_->frame_log.end(),
                                                      [&](const Frame& f) { return f.conn == conn; })) >= n;
      },
      limit);
}

std::optional<Frame> FakeControlPlane::wait_frame(std::function<bool(const Frame&)> match, Ms limit) const {
  std::optional<Frame> found;
  impl_->wait(
      [&] {
        for (const auto& f : impl_->frame_log) {
          if (match(f)) {
            found = f;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

void FakeControlPlane::send_text(std::size_t conn, std::string text) {
  impl_->push(conn, Out{Out::Kind::Text, std::move(text)});
}
void FakeControlPlane::send_binary(std::size_t conn, std::string bytes) {
  impl_->push(conn, Out{Out::Kind::Binary, std::move(bytes)});
}
void FakeControlPlane::send_ping(std::size_t conn, std::string payload) {
  impl_->push(conn, Out{Out::Kind::Ping, std::move(payload)});
}
void FakeControlPlane::send_close(std::size_t conn, std::uint16_t code) {
  impl_->push(conn, Out{Out::Kind::Close, {}, code});
}
void FakeControlPlane::drop(std::size_t conn) { impl_->push(conn, Out{Out::Kind::Drop, {}}); }

void FakeControlPlane::hold_reading(std::size_t conn, bool hold) {
  asio::post(impl_->ioc, [self = impl_.get(), conn, hold] {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(self->mu);
      if (conn < self->conns.size()) c = self->conns[conn];
    }
    if (c && c->hold_reading) c->hold_reading(hold);
  });
}

bool FakeControlPlane::fix_receive_buffer(int bytes) {
  // Accepted sockets inherit it from the listening one; set on the fake's
  // own thread, which owns the acceptor.
  std::promise<bool> set;
  asio::post(impl_->ioc, [self = impl_.get(), bytes, &set] {
    ErrorCode ec;
    self->acceptor.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    set.set_value(!ec);
  });
  return set.get_future().get();
}

void FakeControlPlane::request(std::size_t conn, const Json& id, std::string_view method, std::optional<Json> params) {
  Json msg{{"id", id}, {"method", method}};
  if (params) msg["params"] = std::move(*params);
  send_text(conn, msg.dump());
}

std::optional<Json> FakeControlPlane::wait_reply(std::size_t conn, const Json& id, Ms limit) const {
  std::optional<Json> out;
  impl_->wait(
      [&] {
        auto it = impl_->replies.find({conn, id_key(id)});
        if (it == impl_->replies.end()) return false;
        // A large reply is parsed now, once.
        if (it->second.first.is_null()) it->second.first = Json::parse(it->second.second, nullptr, false);
        out = it->second.first;
        return true;
      },
      limit);
  return out;
}

std::optional<std::string> FakeControlPlane::wait_reply_text(std::size_t conn, const Json& id, Ms limit) const {
  std::optional<std::string> out;
  impl_->wait(
      [&] {
        auto it = impl_->replies.find({conn, id_key(id)});
        if (it == impl_->replies.end()) return false;
        out = it->second.second;
        return true;
      },
      limit);
  return out;
}

bool FakeControlPlane::has_reply(std::size_t conn, const Json& id) const {
  std::lock_guard lk(impl_->mu);
  return impl_->replies.contains({conn, id_key(id)});
}

void FakeControlPlane::on_pair(PairScript script) {
  impl_->locked([&] { impl_->pair = std::move(script); });
}

DriveStats FakeControlPlane::drive(std::size_t conn, std::size_t count, std::size_t in_flight, Ms limit) {
  return drive(conn, count, in_flight, limit, "ping");
}

DriveStats FakeControlPlane::drive(std::size_t conn, std::size_t count, std::size_t in_flight, Ms limit,
                                   std::string_view method, std::string_view params) {
  std::string tail = params.empty() ? fmt::format(R"(,"method":"{}"}})", method)
                                    : fmt::format(R"(,"method":"{}","params":{}}})", method, params);
  std::promise<std::future<DriveStats>> handoff;
  auto handoff_future = handoff.get_future();
  asio::post(impl_->ioc, [self = impl_.get(), conn, count, in_flight, tail = std::move(tail), &handoff]() mutable {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(self->mu);
      if (conn < self->conns.size()) c = self->conns[conn];
    }
    auto d = std::make_unique<Driver>();
    auto fut = d->result.get_future();
    if (!c || !c->enqueue || count == 0) {
      d->result.set_value(DriveStats{});
      handoff.set_value(std::move(fut));
      return;
    }
    d->total = count;
    d->tail = std::move(tail);
    d->start = Clock::now();
    d->round_trips.reserve(count);
    c->driver = std::move(d);
    handoff.set_value(std::move(fut));
    for (std::size_t i = 0; i < std::min(in_flight, count); ++i) self->drive_send(*c);
  });
  auto fut = handoff_future.get();
  if (fut.wait_for(limit) != std::future_status::ready) {
    // Give up: stop the driver on its own thread and take what it has.
    asio::post(impl_->ioc, [self = impl_.get(), conn] {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(self->mu);
        if (conn < self->conns.size()) c = self->conns[conn];
      }
      if (c) self->finish_drive(*c, false);
    });
  }
  return fut.get();
}

}  // namespace vt::test
