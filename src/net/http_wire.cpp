#include "src/net/http_wire.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/small_file.hpp"
#include "runtime/url.hpp"
#include "src/net/ws_connect.hpp"

namespace vt::net::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// CR and LF would split the header; no other control character is a valid
// field value either.
bool bad_header_value(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

HttpError invalid(std::string text) { return HttpError{HttpErrorKind::InvalidRequest, std::move(text)}; }
HttpError other(std::string text) { return HttpError{HttpErrorKind::Other, std::move(text)}; }

std::string host_port(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// A name lookup on a thread of its own. The waiter gives up at its deadline
// and leaves the thread to finish alone; the thread then wakes nobody.
struct Lookup {
  std::mutex mu;
  bool done = false;
  std::string error;
  std::vector<tcp::endpoint> endpoints;
  std::function<void()> wake;  // cleared by a waiter that gave up
};

void run_lookup(const std::shared_ptr<Lookup>& state, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint e;
      std::memcpy(e.data(), a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof(sockaddr_in6)));
      endpoints.push_back(e);
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);
  std::lock_guard lk(state->mu);
  state->done = true;
  if (rc != 0) {
    state->error = rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc);
  } else if (endpoints.empty()) {
    state->error = "no address";
  }
  state->endpoints = std::move(endpoints);
  if (auto wake = std::exchange(state->wake, {})) wake();
}

// `timer` waits until the deadline it is set to; cancelling it gives up.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, HttpError>> resolve(const std::string& host,
                                                                              std::uint16_t port,
                                                                              std::shared_ptr<asio::steady_timer> timer,
                                                                              HttpError on_time_out) {
  ErrorCode not_ip;
  auto address = asio::ip::make_address(host, not_ip);
  if (!not_ip) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Lookup>();
  state->wake = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  try {
    std::thread([state, host, port] { run_lookup(state, host, port); }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(other(fmt::format("resolve {}: {}", host, e.what())));
  }
  ErrorCode ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(state->mu);
  if (!state->done) {
    state->wake = {};
    co_return std::unexpected(std::move(on_time_out));
  }
  if (!state->error.empty()) {
    co_return std::unexpected(HttpError{HttpErrorKind::Connect, fmt::format("resolve {}: {}", host, state->error)});
  }
  co_return std::move(state->endpoints);
}

// PEM bundles are small; a larger file is no bundle of ours.
constexpr std::size_t kMaxAnchorBytes = 1 << 20;

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

Clock::time_point deadline_for(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

std::expected<Plan, HttpError> plan(const HttpRequest& request) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(invalid(url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(invalid("只支持 http 与 https: " + url->scheme));
  if (url->host.empty()) return std::unexpected(invalid("URL 缺少主机名"));
  if (url->has_userinfo) return std::unexpected(invalid("URL 不得携带用户信息"));
  if (!valid_token(request.method)) return std::unexpected(invalid("无效的 HTTP 方法"));

  Plan p;
  p.tls = url->scheme == "https";
  p.host = url->host;
  p.port = url->effective_port().value_or(p.tls ? 443 : 80);
  p.head_only = request.method == "HEAD";

  auto named = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const HttpHeader& h) { return iequals(h.name, name); });
  };
  Message& m = p.message;
  m.version(11);
  m.method_string(request.method);
  std::string target = url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;
  m.target(target);
  if (!named("Host")) {
    m.set(http::field::host,
          p.port == (p.tls ? 443 : 80) ? url->host_for_url() : fmt::format("{}:{}", url->host_for_url(), p.port));
  }
  if (!named("Accept") && !request.suppress_default_headers) m.set(http::field::accept, "*/*");
  for (const auto& h : request.headers) {
    if (!valid_token(h.name) || (h.value && bad_header_value(*h.value))) {
      return std::unexpected(invalid("无效的请求头: " + h.name));
    }
    if (!h.value) continue;  // names a header not to send
    // The message's framing is the client's own.
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) {
      return std::unexpected(invalid("无效的请求头: " + h.name));
    }
    m.insert(h.name, *h.value);
  }
  const bool carries_body =
      request.method != "GET" && request.method != "HEAD" && (request.method == "POST" || request.body);
  if (carries_body) {
    if (request.body) m.body() = {request.body->data(), request.body->size()};
    m.content_length(m.body().size());
  }
  return p;
}

Exchange::Exchange(asio::any_io_executor ex, const HttpRequest& request, Plan plan, Clock::time_point deadline)
    : ex_(std::move(ex)),
      request_(&request),
      alive_(std::make_shared<int>(0)),
      plan_(std::move(plan)),
      deadline_(deadline),
      buffer_(kMaxHeadBytes) {}

Exchange::~Exchange() {
  alive_.reset();
  if (deadline_timer_) deadline_timer_->cancel();
}

Exchange::Tcp& Exchange::lowest() { return tls_ ? tls_->next_layer() : *tcp_; }

void Exchange::close_socket() {
  if (lookup_wait_) lookup_wait_->cancel();
  if (tcp_ || tls_) {
    ErrorCode ignored;
    lowest().socket().close(ignored);
  }
}

void Exchange::abort() {
  aborted_ = true;
  close_socket();
}

// Beast's own expiry acts only on an operation still pending when it runs
// out; a read that always finds data never is. This timer ends the
// connection whatever is under way.
void Exchange::arm_deadline() {
  if (deadline_timer_ || deadline_ == Clock::time_point::max()) return;
  deadline_timer_.emplace(ex_, deadline_);
  deadline_timer_->async_wait([this, alive = std::weak_ptr<int>(alive_)](const ErrorCode& ec) {
    if (ec || alive.expired()) return;
    expired_ = true;
    close_socket();
  });
}

HttpError Exchange::timed_out() const {
  return HttpError{connected_ ? HttpErrorKind::Timeout : HttpErrorKind::Connect,
                   fmt::format("{}: 超时", connected_ ? "响应" : "连接 " + host_port(plan_.host, plan_.port))};
}

HttpError Exchange::transport_failure(const ErrorCode& ec, std::string_view step) const {
  if (aborted_) return other("已中止");
  if (expired_ || ec == beast::error::timeout) return timed_out();
  return HttpError{step == "connect" ? HttpErrorKind::Connect : HttpErrorKind::Other,
                   fmt::format("{} {}: {}", step, host_port(plan_.host, plan_.port), ec.message())};
}

asio::awaitable<std::optional<HttpError>> Exchange::connect() {
  if (aborted_) co_return other("已中止");
  std::string anchors;
  if (plan_.tls && !request_->extra_ca_file.empty()) {
    auto pem = platform::read_small_file(request_->extra_ca_file, kMaxAnchorBytes);
    if (!pem) co_return other("trust anchors unreadable: " + pem.error().text());
    if (pem->empty()) co_return other("trust anchors empty");
    anchors = std::move(*pem);
  }
  tcp_ = std::make_unique<Tcp>(ex_);
  lookup_wait_ = std::make_shared<asio::steady_timer>(ex_, deadline_);
  auto endpoints = co_await resolve(plan_.host, plan_.port, lookup_wait_, timed_out());
  lookup_wait_.reset();
  if (aborted_) co_return other("已中止");
  if (expired_) co_return timed_out();
  if (!endpoints) co_return endpoints.error();

  tcp_->expires_at(deadline_);
  ErrorCode ec;
  co_await tcp_->async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, "connect");
  connected_ = true;
  ErrorCode ignored;
  tcp_->socket().set_option(tcp::no_delay(true), ignored);
  if (!plan_.tls) co_return std::nullopt;

  // TLS is set up only once a connection stands: a lookup or connection
  // that fails never loads the trust store.
  tls_context_ = net::make_tls_client_context(anchors);
  tls_ = std::make_unique<Tls>(std::move(*tcp_), *tls_context_);
  tcp_.reset();
  if (!net::name_tls_peer(*tls_, plan_.host)) co_return other("无法设置 SNI");
  co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, "tls");
  co_return std::nullopt;
}

template <class Stream>
asio::awaitable<std::optional<HttpError>> Exchange::send_and_read_head(Stream& stream) {
  ErrorCode ec;
  co_await http::async_write(stream, plan_.message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return transport_failure(ec, "send");
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers) co_return other(fmt::format("中间应答过多（超过 {} 个）", kMaxInterimAnswers));
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(boost::none);  // the callers hold their own limits
    if (plan_.head_only) parser_->skip(true);
    co_await http::async_read_header(stream, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_return other(fmt::format("响应头超过上限 ({} 字节)", kMaxHeadBytes));
    }
    if (ec) co_return transport_failure(ec, "receive");
    const unsigned status = parser_->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status < 100 || status >= 200 || status == 101) co_return std::nullopt;
  }
}

asio::awaitable<std::expected<HttpResponse, HttpError>> Exchange::open() {
  arm_deadline();
  if (auto failed = co_await connect()) co_return std::unexpected(std::move(*failed));
  // (No co_await inside ?: — g++ 12 evaluates the wrong arm.)
  std::optional<HttpError> failed;
  if (tls_) {
    failed = co_await send_and_read_head(*tls_);
  } else {
    failed = co_await send_and_read_head(*tcp_);
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  HttpResponse r;
  r.status = parser_->get().result_int();
  for (const auto& f : parser_->get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return r;
}

template <class Stream>
asio::awaitable<std::expected<std::size_t, HttpError>> Exchange::read_body(Stream& stream, char* into,
                                                                           std::size_t size) {
  // A read may take only framing (a chunk's size line): go on until bytes
  // of the body arrive or it ends.
  while (!parser_->is_done()) {
    if (expired_) co_return std::unexpected(timed_out());
    auto& body = parser_->get().body();
    body.data = into;
    body.size = size;
    ErrorCode ec;
    co_await http::async_read_some(stream, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_return std::unexpected(other(fmt::format("响应的分块行或尾部超过上限 ({} 字节)", kMaxHeadBytes)));
    }
    if (ec) co_return std::unexpected(transport_failure(ec, "receive"));
    std::size_t got = size - body.size;
    if (got > 0) co_return got;
  }
  co_return std::size_t{0};
}

std::optional<std::uint64_t> Exchange::body_length() const {
  if (!parser_ || !parser_->is_header_done() || parser_->is_done()) return std::nullopt;
  auto length = parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

asio::awaitable<std::expected<std::size_t, HttpError>> Exchange::read(char* into, std::size_t size) {
  if (aborted_) co_return std::unexpected(other("已中止"));
  if (expired_) co_return std::unexpected(timed_out());
  if (!parser_) co_return std::unexpected(other("no response"));
  if (tls_) co_return co_await read_body(*tls_, into, size);
  co_return co_await read_body(*tcp_, into, size);
}

}  // namespace vt::net::wire
