#pragma once
// HTTP exchanges whose body is handed on piece by piece, for bodies too
// large to hold whole (a proxied workspace file). The request rules are the
// whole-body client's (src/net/http_client.hpp); the time limit covers the
// whole exchange, the reader's pauses included, and is its only bound.
//
// One thread of the streamer's own drives all its transfers. A transfer
// holds at most about kStreamBufferBytes the reader has not taken: beyond
// that it pauses until the reader comes back, so a slow reader slows the
// upstream instead of filling memory.
//
// Thread rules: `open` and `HttpBody::next` are awaited on the async runtime
// and resume on the caller's executor; one reader per body. Dropping a body
// ends its transfer; the streamer lives while it or any body lives.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "src/net/http_client.hpp"

namespace vt::net {

inline constexpr std::size_t kStreamBufferBytes = std::size_t{256} << 10;

namespace stream_detail {
struct Engine;
struct Transfer;
}  // namespace stream_detail

class HttpBody {
 public:
  HttpBody(std::shared_ptr<stream_detail::Engine> engine, std::shared_ptr<stream_detail::Transfer> transfer);
  ~HttpBody();
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;

  // The next piece of the body; empty at its end. A failed transfer (time
  // limit, connection lost) is an error; what came before it was whole.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> next();

  // The most bytes this body held at once that the reader had not taken.
  std::size_t held_peak() const;

 private:
  std::shared_ptr<stream_detail::Engine> engine_;
  std::shared_ptr<stream_detail::Transfer> transfer_;
};

struct StreamedResponse {
  HttpResponse head;                    // status and headers; `body` stays empty
  std::optional<std::uint64_t> length;  // the Content-Length, when sent
  std::unique_ptr<HttpBody> body;
};

using StreamedResult = Expected<StreamedResponse, HttpError>;

class HttpStreamer {
 public:
  HttpStreamer();
  ~HttpStreamer();
  HttpStreamer(const HttpStreamer&) = delete;
  HttpStreamer& operator=(const HttpStreamer&) = delete;

  // Sends `request` and answers once the response's headers are in (or the
  // exchange failed before them). `max_response_bytes` does not apply.
  [[nodiscard]] boost::asio::awaitable<StreamedResult> open(HttpRequest request);

  // Transfers not yet ended (running, paused or queued).
  std::size_t transfers() const;

 private:
  std::shared_ptr<stream_detail::Engine> engine_;
};

}  // namespace vt::net
