#pragma once
// A small HTTP/1.1 client. One request per call and one connection per
// request, a time limit on the whole exchange (name lookup included), TLS
// with the system certificate store (peer and host name verified), never a
// proxy. Redirects are not followed unless the request asks for it
// (Redirects::Follow); then the client follows them itself, hop by hop, so
// the rules on what a hop may carry are its own.
//
// Headers are explicit: the message carries Host, `headers` as given, in
// order, and "Accept: */*" unless a header of that name is given (one with
// no value sends none) or `suppress_default_headers` is set; Content-Length
// whenever a body goes out (POST always; GET and HEAD never carry one).
// Content-Length and Transfer-Encoding are the client's to set: a request
// that gives them with a value is refused.
//
// Thread rules: `perform` blocks and may run on any thread; `send` runs
// `perform` on the runtime's blocking pool and resumes on the caller's
// executor. Failures are values (HttpError), never exceptions.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace vt::net {

// A response body beyond this is refused: this client holds bodies whole,
// and no endpoint it talks to sends more than one control-plane message.
// Larger bodies go through src/net/http_stream.hpp. A Content-Length past
// the request's max_response_bytes is refused before any of the body is
// read; a body of unknown length is refused once it passes it, having held
// no more than it. A response head, a chunk-size line or the trailers past
// 64 KiB fail the exchange at once.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{64} << 20;

// What a request does with a redirect answer (301, 302, 303, 307, 308 with
// a Location).
//   None:   the answer is the response (the default: the session, the probe
//           and every control-plane call talk to exactly the URL they name).
//   Follow: at most kMaxRedirects hops in a row, each to http or https only
//           and never from https back to http;
//           the credential headers (Authorization, Cookie,
//           Proxy-Authorization) are dropped for good on the first hop that
//           changes scheme, host or port. 303, and 301/302 after a POST,
//           continue as GET without the body; 307/308 keep method and body.
//           The time limit covers the whole chain. The streamed client
//           (http_stream.hpp) follows none, whatever is asked.
enum class Redirects { None, Follow };

// Hops followed in a row before the chain is refused.
inline constexpr int kMaxRedirects = 10;

struct HttpHeader {
  std::string name;
  std::optional<std::string> value;  // none: send no header of this name (Accept)
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15000};
  bool suppress_default_headers = false;
  // Extra trust anchors (PEM file) on top of the system store; tests only.
  std::string extra_ca_file;
  std::size_t max_response_bytes = kMaxResponseBytes;
  Redirects redirects = Redirects::None;

  // POST with a compact JSON body and "Content-Type: application/json".
  static HttpRequest post_json(std::string url, const json::Json& body, std::chrono::milliseconds timeout);
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // refused before anything was sent (URL, scheme, method)
  Connect,         // the connection could not be established (refused, no such host,
                   // or the time limit ran out before it stood)
  Timeout,         // the time limit or a transport time-out expired
  Other,           // anything else (TLS, protocol, body too large, ...)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;  // what failed and why; never the URL's path or query
  // The final answer's status when the failure came while its body was read
  // (the head had arrived); none when it came before.
  std::optional<long> status = std::nullopt;
  // The body was refused for passing the request's max_response_bytes.
  bool too_large = false;
};

using HttpResult = Expected<HttpResponse, HttpError>;

// Blocking form. Every URL goes through the strict parser; only http and
// https are allowed, and a URL carrying user information is refused. With
// Redirects::Follow, a chain longer than kMaxRedirects and a hop that cannot
// be followed (Location unparsable or not http/https) are errors.
[[nodiscard]] HttpResult perform(const HttpRequest& request);

// The next hop of `from` under Redirects::Follow when `response` is a
// redirect answer with a Location (resolved against from.url); none when it
// is not one. The redirect rules of the client, without the network.
[[nodiscard]] std::expected<std::optional<HttpRequest>, HttpError> redirect_request(const HttpRequest& from,
                                                                                    const HttpResponse& response);

class HttpClient {
 public:
  explicit HttpClient(Runtime& rt = Runtime::global()) : rt_(&rt) {}

  boost::asio::awaitable<HttpResult> send(HttpRequest request);

 private:
  Runtime* rt_;
};

}  // namespace vt::net
