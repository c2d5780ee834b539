#pragma once
// One HTTP/1.1 exchange over Asio and Beast, shared by the whole-body client
// and the streamed one. Internal to net/.
//
// A request is checked and turned into its message first (`plan`): every
// URL goes through the strict parser, only http and https, no user
// information, a method that is a token, header names that are tokens and
// values without control characters. The message carries Host, the caller's
// headers in order, "Accept: */*" unless the caller names Accept, and
// Content-Length when a body goes out (POST always; GET and HEAD never
// carry one). One connection per exchange, closed when it ends.
//
// The time limit covers the whole exchange: name lookup, TCP, TLS, the
// request and the response. One timer of the exchange's own runs from
// `open` to the end and, when it fires, closes the connection: a peer that
// never pauses (an endless body, a stream of interim answers) cannot keep
// a read completing past the limit. It runs out as a Connect failure while
// no TCP connection stands, as a Timeout after. Name lookups run on a thread
// of their own, so a resolver that hangs never holds the exchange past its
// limit. At most kMaxInterimAnswers interim (1xx) answers precede the final
// one.
//
// Memory is bounded whatever the peer sends: what is read ahead of the
// parser is held in a buffer of at most kMaxHeadBytes, so a head, a
// chunk-size line with its extensions, or the trailers that do not fit in
// it fail the exchange at once; body bytes go straight to the reader.
//
// Thread rules: an Exchange lives on one single-threaded executor; its
// operations are awaited there one at a time, and `abort` is called there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/net/http_client.hpp"

namespace vt::net::wire {

using Clock = std::chrono::steady_clock;

inline constexpr int kMaxInterimAnswers = 16;
// A response head larger than this is refused, and so is a chunk-size line
// or a trailer section: no endpoint of ours sends more than a few hundred
// bytes of either.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
using Message = boost::beast::http::request<boost::beast::http::span_body<const char>>;

struct Plan {
  bool tls = false;
  std::string host;  // as in the URL, IPv6 without brackets
  std::uint16_t port = 0;
  bool head_only = false;  // a HEAD: the answer has no body
  Message message;         // its body points into the request
};

// The request checked and its message built. `request` must outlive the plan.
[[nodiscard]] std::expected<Plan, HttpError> plan(const HttpRequest& request);

// When the exchange must be over: `timeout` from now, or never.
Clock::time_point deadline_for(std::chrono::milliseconds timeout);

bool iequals(std::string_view a, std::string_view b);

class Exchange {
 public:
  // `request` must outlive the exchange (the body and the trust anchors).
  Exchange(boost::asio::any_io_executor ex, const HttpRequest& request, Plan plan, Clock::time_point deadline);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects, sends the request and reads the final answer's head (interim
  // 1xx answers are skipped). The response's body stays empty.
  [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> open();

  // The body's length as its Content-Length gives it, once the head is in;
  // none when it has none (chunked, to the end of the connection) or no body.
  std::optional<std::uint64_t> body_length() const;

  // Up to `size` bytes of the body into `into`; 0 once the body has ended.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, HttpError>> read(char* into, std::size_t size);

  // Ends the connection: what is under way fails, and so does what follows.
  void abort();

  Clock::time_point deadline() const { return deadline_; }
  // The failure for a time limit that ran out now.
  HttpError timed_out() const;

 private:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  Tcp& lowest();
  void arm_deadline();
  void close_socket();
  boost::asio::awaitable<std::optional<HttpError>> connect();
  template <class Stream>
  boost::asio::awaitable<std::optional<HttpError>> send_and_read_head(Stream& stream);
  template <class Stream>
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_body(Stream& stream, char* into, std::size_t size);
  HttpError transport_failure(const boost::system::error_code& ec, std::string_view step) const;

  boost::asio::any_io_executor ex_;
  const HttpRequest* request_;
  std::shared_ptr<int> alive_;  // a deadline handler that outlives the exchange sees it gone
  std::optional<boost::asio::steady_timer> deadline_timer_;
  std::shared_ptr<boost::asio::steady_timer> lookup_wait_;  // wakes a name lookup's waiter
  Plan plan_;
  Clock::time_point deadline_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::unique_ptr<Tcp> tcp_;
  std::unique_ptr<Tls> tls_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool connected_ = false;
  bool aborted_ = false;
  bool expired_ = false;  // the deadline timer fired
};

}  // namespace vt::net::wire
