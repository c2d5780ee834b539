#include "src/link/protocol/request_task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/log.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/protocol/envelope.hpp"

namespace vt::link::protocol {

namespace {

boost::asio::awaitable<void> read_then_handle(std::shared_ptr<const json::PaddedText> text, Runtime& runtime,
                                              Dispatcher dispatch, ReplySink sink, ReplyRoom room, HeldReport held) {
  std::optional<Request> request;
  std::string refused;
  if (text->view().size() > kInlineReadBytes) {
    auto read = [text, &refused] { return read_request(text, kLargeParamBytes, &refused); };
    request = co_await runtime.run_blocking(std::move(read));
  } else {
    request = read_request(text, kLargeParamBytes, &refused);
  }
  text.reset();  // the request holds what it still needs of it
  if (!request) {
    if (!refused.empty()) log::warn(client::target::ws_client, "[ws] 拒绝控制面的一条消息（{}），不回复", refused);
    co_return;
  }
  if (held) held(request->held_bytes);
  if (!request->refusal.empty()) {
    log::warn(client::target::ws_client, "[ws] 拒绝控制面的一条请求（{}），回复错误", request->refusal);
  }
  request->reply_room = std::move(room);
  co_await handle_request_task(std::move(*request), std::move(dispatch), std::move(sink));
}

}  // namespace

boost::asio::awaitable<void> frame_request_task(std::string_view frame, Runtime& runtime, Dispatcher dispatch,
                                                ReplySink sink, ReplyRoom room, HeldReport held) {
  // Not a coroutine itself: the copy is made now, while `frame` is valid.
  return read_then_handle(json::PaddedText::copy_of(frame), runtime, std::move(dispatch), std::move(sink),
                          std::move(room), std::move(held));
}

boost::asio::awaitable<void> handle_request_task(Request request, Dispatcher dispatch, ReplySink sink) {
  // The method starts at once, within its spawner's turn: a method that
  // answers without waiting (ping, status) has its reply on the wire before
  // the reader goes back to the socket; one that waits frees the thread at
  // its first wait.
  Result<json::Json> outcome = fail(request.refusal);
  // The reply needs the id alone; the dispatcher may take the rest.
  Request answer_to;
  answer_to.id_text = request.id_text;
  if (answer_to.id_text.empty()) {
    if (const Json* id = member(request.envelope, "id")) answer_to.envelope = Json{{"id", *id}};
  }
  try {
    if (request.refusal.empty()) outcome = co_await dispatch(request);
  } catch (const std::exception& e) {
    // A fault in a method must still answer its request.
    outcome = fail(std::string("内部错误: ") + e.what());
  }
  request = Request();  // what it read goes before the reply is built
  sink(reply_frame_taking(answer_to, std::move(outcome)));
}

}  // namespace vt::link::protocol
