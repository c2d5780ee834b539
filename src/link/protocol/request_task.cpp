#include "src/link/protocol/request_task.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "src/link/protocol/envelope.hpp"

namespace vt::app::protocol {

boost::asio::awaitable<void> handle_request_task(json::Json request, Dispatcher dispatch, ReplySink sink) {
  // The spawner goes on before the method runs; queued as a continuation of
  // the spawner's work, so no second worker is woken just for this.
  co_await boost::asio::defer(boost::asio::use_awaitable);
  Result<json::Json> outcome = fail("");
  try {
    outcome = co_await dispatch(request);
  } catch (const std::exception& e) {
    // A fault in a method must still answer its request.
    outcome = fail(std::string("内部错误: ") + e.what());
  }
  sink(reply_frame(id_of(request), outcome));
}

}  // namespace vt::app::protocol
