#pragma once
// One control-plane request from arrival to reply: dispatch, wrap the
// outcome in a reply envelope, hand the frame to the connection it came on.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::app::protocol {

// Carries out one request (the whole parsed envelope).
using Dispatcher = std::function<boost::asio::awaitable<Result<json::Json>>(const json::Json& request)>;

// Queues one text frame on the connection the request arrived on. It holds
// only a weak reference: once that connection has ended the frame is
// dropped, so a reply never leaves on a later connection. Never waits.
using ReplySink = std::function<void(std::string frame)>;

// Runs to the end even when the connection is gone (its effects still
// happen); only the reply is lost then.
boost::asio::awaitable<void> handle_request_task(json::Json request, Dispatcher dispatch, ReplySink sink);

}  // namespace vt::app::protocol
