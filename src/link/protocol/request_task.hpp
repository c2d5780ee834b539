#pragma once
// One control-plane request from arrival to reply: dispatch, wrap the
// outcome in a reply envelope, hand the frame to the connection it came on.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::link::protocol {

// Carries out one request (the envelope and its large params members). It
// may take what it carries out of the request (params, large members, the
// whole of it): what was read is then held once, never copied.
using Dispatcher = std::function<boost::asio::awaitable<Result<json::Json>>(Request& request)>;

// Queues one text frame on the connection the request arrived on. It holds
// only a weak reference: once that connection has ended the frame is
// dropped, so a reply never leaves on a later connection. Never waits.
using ReplySink = std::function<void(std::string frame)>;

// Told what a request holds once read (Request::held_bytes), so the
// connection can count it against what it may hold for its peer. Called at
// most once, on the task's executor; may be empty.
using HeldReport = std::function<void(std::size_t bytes)>;

// A request with a refusal is answered with it and never dispatched.
// Runs to the end even when the connection is gone (its effects still
// happen); only the reply is lost then.
boost::asio::awaitable<void> handle_request_task(Request request, Dispatcher dispatch, ReplySink sink);

// A frame larger than this is read on the blocking pool: reading 64 MiB
// takes tens of milliseconds, which would hold up every frame behind it.
inline constexpr std::size_t kInlineReadBytes = std::size_t{1} << 20;

// The task of one text frame: reads the request (a frame over
// kInlineReadBytes on `runtime`'s blocking pool, resuming on the task's own
// executor), then carries it out as handle_request_task does. A frame that
// is no request (see read_request) ends it without a reply. The frame's
// bytes are copied before this returns, so the caller may reuse its buffer
// at once; the request keeps that one copy while it runs.
// `room` becomes the request's reply_room. A frame refused by the reader
// with an answer (Request::refusal) is logged and answered.
boost::asio::awaitable<void> frame_request_task(std::string_view frame, Runtime& runtime, Dispatcher dispatch,
                                                ReplySink sink, ReplyRoom room = {}, HeldReport held = {});

}  // namespace vt::link::protocol
