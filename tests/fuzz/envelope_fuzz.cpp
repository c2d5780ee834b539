// A control-plane frame through the request path: read strictly, dispatched
// by exact name, answered with exactly one reply that reads back strictly
// and carries the request's id.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/envelope.hpp"
#include "src/link/protocol/request_task.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace vt;
using namespace vt::app;

boost::asio::awaitable<Result<json::Json>> echo(const protocol::MethodCall& call) { co_return call.params; }
boost::asio::awaitable<Result<json::Json>> refuse(const protocol::MethodCall&) { co_return fail("refused"); }

const protocol::MethodTable& table() {
  static const protocol::MethodTable t = [] {
    protocol::MethodTable m;
    m.add("ping", &protocol::method_ping);
    m.add("echo", &echo);
    m.add("refuse", &refuse);
    return m;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = json::parse_strict(fuzz::text_of(data, size));
  if (!frame || !protocol::is_request(*frame)) return 0;

  std::vector<std::string> replies;
  protocol::Dispatcher dispatch = [](const json::Json& request) {
    return protocol::dispatch_request(request, table(), shell::AppHandle{});
  };
  protocol::ReplySink sink = [&replies](std::string text) { replies.push_back(std::move(text)); };
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, protocol::handle_request_task(*frame, dispatch, sink), boost::asio::detached);
  ioc.run();

  fuzz::must(replies.size() == 1, "one request, one reply");
  auto reply = json::parse_strict(replies.front());
  fuzz::must(reply.has_value() && reply->is_object(), "the reply reads back as an object");
  fuzz::must(reply->contains("id") && (*reply)["id"] == protocol::id_of(*frame), "the reply carries the request's id");
  fuzz::must(reply->contains("result") != reply->contains("error"), "a reply holds a result or an error");
  return 0;
}
