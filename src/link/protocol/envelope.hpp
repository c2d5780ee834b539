#pragma once
// The three messages of the session protocol: the request envelope read
// from the control plane, the reply envelope sent back, and the register
// message that opens every connection. All are compact JSON with keys in
// byte order.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/json_simd.hpp"

namespace vt::link::protocol {

using Json = json::Json;

// Every failed request is answered with this code.
inline constexpr int kErrorCode = -32000;

// A string member of "params" at least this long (a file.write's content)
// is kept as a view into the message instead of a copy in the envelope.
inline constexpr std::size_t kLargeParamBytes = std::size_t{64} << 10;

// Waits until the connection a request came on has room for a reply of
// about `bytes`, then holds that room for the request until its reply is
// on the wire or it ends without one. A method that would hold a large
// reply (a file's content) asks before it builds it.
using ReplyRoom = std::function<boost::asio::awaitable<void>(std::size_t bytes)>;

// A request read from one text frame: the envelope, without the large
// string members of its "params" object, and those members as views into
// the frame's text, which the request keeps alive.
struct Request {
  Request() = default;
  // A request without views (tests, and the envelopes built in the client).
  Request(Json whole) : envelope(std::move(whole)) {}
  // Code that needs only the envelope takes a request as it is.
  operator const Json&() const { return envelope; }

  Json envelope;
  json::LargeStrings large_params;
  // The "id" as its text in the frame, whatever its type: the reply carries
  // it so, even where no number type holds a number in it (1e999,
  // 18446744073709551616, -0, [1e-999]). Empty when the request has none.
  std::string id_text;
  // Set when the frame has an id but its request cannot be read whole (a
  // number out of range, too many values): it is answered with this error
  // and never carried out.
  std::string refusal;
  // What reading it made the client hold, at most: the frame's text,
  // json::kValueBytes per value read and the keys' own blocks.
  std::size_t held_bytes = 0;
  // Empty where no connection's bound applies (tests, local requests).
  ReplyRoom reply_room;
};

// A text frame is a request when it parses as an object with "method".
bool is_request(const Json& frame);

// The request in one text frame, read strictly (the rules of
// json::parse_strict: duplicate keys, a byte-order mark, comments, trailing
// text, deep nesting and invalid UTF-8 refused); none when the text is not
// JSON by those rules or not a request. The "id" is kept as its text (an
// id holding a number too large for a double still reads). A frame laid
// out as an object with an id whose other members hold a number out of
// range, more than json::kMaxValues values, nesting past json::kMaxDepth, a
// duplicate key or a lone surrogate is a request with `refusal` set when it
// has a "method" and its id reads strictly (numbers apart). `large_from`:
// where a params string counts as large (tests make it small). `refused`,
// when given, is set to why a frame that is no JSON by those rules was
// refused (left alone for JSON that is no request).
std::optional<Request> read_request(std::shared_ptr<const json::PaddedText> text,
                                    std::size_t large_from = kLargeParamBytes, std::string* refused = nullptr);

// "method" when it is a string, else the empty text.
std::string request_method(const Json& request);
// "params" as sent, or null when absent (a reference into `request`).
const Json& params_of(const Json& request);
// "id" as sent, or null when absent.
Json id_of(const Json& request);

// {"id":..,"result":..} or {"error":{"code":-32000,"message":..},"id":..}.
// A binary value in the result (a file's bytes) goes out as its base64
// text, encoded straight into the frame.
std::string reply_frame(const Json& id, const Result<Json>& outcome);
// The same with the request's "id" as it came (id_text when it has one).
std::string reply_frame(const Request& request, const Result<Json>& outcome);
// The same, taking the outcome: a long plain text member of the result
// (a file's base64) becomes the frame itself instead of being copied.
std::string reply_frame_taking(const Request& request, Result<Json>&& outcome);

// {"client":"quillon-client","type":"register","version":"0.2.11"}.
std::string register_frame();

// Members of an object parameter by exact name.
using json::member;
using json::string_member;

}  // namespace vt::link::protocol
