#include "src/net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "runtime/url.hpp"
#include "src/net/http_wire.hpp"

namespace vt::net {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadPiece = 64 * 1024;

HttpError body_too_large(const HttpRequest& request, long status) {
  return HttpError{HttpErrorKind::Other, fmt::format("响应体超过上限 ({} 字节)", request.max_response_bytes), status,
                   true};
}

// Room for `more` bytes beyond what `body` holds. The room doubles, and once
// half the cap is passed it is the cap: a body refused at the cap has held
// no more than the cap, and a copy while it grows never more than it either
// (what is reserved and not yet written takes no memory).
void make_room(std::string& body, std::size_t more, std::size_t cap) {
  const std::size_t need = body.size() + more;
  if (need <= body.capacity()) return;
  std::size_t room = std::max(need, 2 * body.capacity());
  if (room > cap / 2) room = std::max(need, cap);
  std::string grown;
  grown.reserve(room);
  grown.append(body);
  body.swap(grown);
}

asio::awaitable<HttpResult> exchange_whole(const HttpRequest& request, wire::Plan plan) {
  wire::Exchange ex(co_await asio::this_coro::executor, request, std::move(plan), wire::deadline_for(request.timeout));
  auto head = co_await ex.open();
  if (!head) co_return std::unexpected(std::move(head.error()));
  HttpResponse response = std::move(*head);
  // A body announced past the cap is refused before any of it is read; one
  // within it is held in one piece of its size.
  if (auto length = ex.body_length()) {
    if (*length > request.max_response_bytes) co_return std::unexpected(body_too_large(request, response.status));
    response.body.reserve(static_cast<std::size_t>(*length));
  }
  std::string piece(kReadPiece, '\0');
  for (;;) {
    auto got = co_await ex.read(piece.data(), piece.size());
    if (!got) {
      HttpError e = std::move(got.error());
      e.status = response.status;
      co_return std::unexpected(std::move(e));
    }
    if (*got == 0) break;
    if (response.body.size() + *got > request.max_response_bytes) {
      co_return std::unexpected(body_too_large(request, response.status));
    }
    make_room(response.body, *got, request.max_response_bytes);
    response.body.append(piece.data(), *got);
  }
  co_return response;
}

// Headers that carry the caller's credentials; never sent to another origin.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"Authorization", "Cookie", "Proxy-Authorization"};
// Headers that describe a body; dropped with it when a hop turns into a GET.
constexpr std::array<std::string_view, 3> kBodyHeaders = {"Content-Type", "Content-Length", "Content-Encoding"};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <std::size_t N>
void drop_headers(std::vector<HttpHeader>& headers, const std::array<std::string_view, N>& names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return wire::iequals(h.name, n); });
  });
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

HttpError redirect_error(std::string text) { return HttpError{HttpErrorKind::InvalidRequest, std::move(text)}; }

// One exchange on a context of its own, run on the calling thread.
HttpResult perform_once(const HttpRequest& request) {
  auto plan = wire::plan(request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  asio::io_context ioc(1);
  std::optional<HttpResult> out;
  asio::co_spawn(ioc, exchange_whole(request, std::move(*plan)), [&](std::exception_ptr e, HttpResult r) {
    if (e) {
      out = std::unexpected(HttpError{HttpErrorKind::Other, "HTTP 交换失败"});
    } else {
      out = std::move(r);
    }
  });
  ioc.run();
  if (!out) return std::unexpected(HttpError{HttpErrorKind::Other, "HTTP 交换未完成"});
  return std::move(*out);
}

}  // namespace

HttpRequest HttpRequest::post_json(std::string url, const json::Json& body, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::dump(body);
  r.timeout = timeout;
  return r;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (wire::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<std::optional<HttpRequest>, HttpError> redirect_request(const HttpRequest& from,
                                                                      const HttpResponse& response) {
  if (!is_redirect_status(response.status)) return std::nullopt;
  auto location = response.header("Location");
  if (!location || location->empty()) return std::nullopt;

  auto base = boost::urls::parse_uri(from.url);
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!base || !ref) return std::unexpected(redirect_error("重定向地址无效"));
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *ref, resolved)) return std::unexpected(redirect_error("重定向地址无效"));
  resolved.remove_fragment();

  auto here = parse_url(from.url);
  auto there = parse_url(resolved.buffer());
  if (!here || !there) return std::unexpected(redirect_error("重定向地址无效"));
  if (there->scheme != "http" && there->scheme != "https") {
    return std::unexpected(redirect_error("重定向只支持 http 与 https: " + there->scheme));
  }
  if (there->host.empty() || there->has_userinfo) return std::unexpected(redirect_error("重定向地址无效"));
  // Once on https, a chain stays on it: a hop to http would hand what the
  // client fetches to anyone on the path.
  if (here->scheme == "https" && there->scheme != "https") {
    return std::unexpected(redirect_error("重定向离开了 https，已拒绝"));
  }

  HttpRequest next = from;
  next.url = std::string(resolved.buffer());
  if (!same_origin(*here, *there)) drop_headers(next.headers, kCredentialHeaders);
  const bool to_get = (response.status == 303 && from.method != "HEAD") ||
                      ((response.status == 301 || response.status == 302) && from.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    drop_headers(next.headers, kBodyHeaders);
  }
  return next;
}

HttpResult perform(const HttpRequest& request) {
  if (request.redirects == Redirects::None) return perform_once(request);
  using Clock = std::chrono::steady_clock;
  const bool limited = request.timeout.count() > 0;
  const auto deadline = Clock::now() + request.timeout;
  HttpRequest hop = request;
  for (int followed = 0;; ++followed) {
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(HttpError{HttpErrorKind::Timeout, "重定向途中超时"});
      hop.timeout = left;
    }
    HttpResult r = perform_once(hop);
    if (!r) return r;
    auto next = redirect_request(hop, *r);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return r;
    if (followed == kMaxRedirects) {
      return std::unexpected(HttpError{HttpErrorKind::Other, fmt::format("重定向超过 {} 次", kMaxRedirects)});
    }
    hop = std::move(**next);
  }
}

boost::asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // Named, not a temporary in the co_await expression: g++ 12 mishandles
  // the lifetime of such temporaries.
  auto job = [req = std::move(request)] { return perform(req); };
  HttpResult result = co_await rt_->run_blocking(std::move(job));
  co_return result;
}

}  // namespace vt::net
