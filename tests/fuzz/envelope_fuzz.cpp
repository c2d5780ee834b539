// A control-plane frame through the request path: read strictly (the same
// frames as the nlohmann strict reader takes for requests), dispatched by
// exact name with its large params members as views or put back, and
// answered with exactly one reply that reads back strictly and carries the
// request's id; a well-formed request no reader takes whole (a number out
// of range, too many values, deep nesting, a duplicate key, a lone
// surrogate) is answered with an error under its id, and nothing else is.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_simd.hpp"
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/envelope.hpp"
#include "src/link/protocol/request_task.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/json_compare.hpp"

namespace {

using namespace vt;

// Small enough that fuzzed frames have large members.
constexpr std::size_t kLargeFrom = 8;

boost::asio::awaitable<Result<json::Json>> echo(const link::protocol::MethodCall& call) { co_return call.params; }
boost::asio::awaitable<Result<json::Json>> refuse(const link::protocol::MethodCall&) { co_return fail("refused"); }
// Its content member as a view; the reply puts it back beside the params.
boost::asio::awaitable<Result<json::Json>> view(const link::protocol::MethodCall& call) {
  json::Json out{{"params", call.params}};
  if (auto content = call.large.find("content")) out["content"] = std::string(*content);
  co_return out;
}

const link::protocol::MethodTable& table() {
  static const link::protocol::MethodTable t = [] {
    link::protocol::MethodTable m;
    m.add("ping", &link::protocol::method_ping);
    m.add("echo", &echo);
    m.add("refuse", &refuse);
    m.add("view", &view, {"content"});
    return m;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto request = link::protocol::read_request(json::PaddedText::copy_of(text), kLargeFrom);
  auto strict = json::parse_strict(text);
  std::vector<std::string> replies;
  link::protocol::Dispatcher dispatch = [](const link::protocol::Request& r) {
    return link::protocol::dispatch_request(r, table(), shell::AppHandle{});
  };
  link::protocol::ReplySink sink = [&replies](std::string frame) { replies.push_back(std::move(frame)); };
  auto answer = [&](link::protocol::Request r) {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, link::protocol::handle_request_task(std::move(r), dispatch, sink),
                          boost::asio::detached);
    ioc.run();
  };

  if (request && !request->refusal.empty()) {
    // A well-formed frame no reader takes whole (a number out of range, too
    // many values) is answered with its refusal under the id as it came.
    fuzz::must(!strict, "a refused frame is one the strict reader refuses too");
    // Read leniently (a duplicate key kept last), a refused frame is a request.
    if (auto lenient = json::parse(text)) {
      fuzz::must(link::protocol::is_request(*lenient) && lenient->contains("id"),
                 "only a request with an id is answered its refusal");
    }
    const std::string id_text = request->id_text;
    answer(std::move(*request));
    fuzz::must(replies.size() == 1, "a refused request, one reply");
    if (auto id = json::parse_strict(id_text)) {
      auto reply = json::parse_strict(replies.front());
      fuzz::must(reply && reply->is_object() && reply->contains("error") && !reply->contains("result") &&
                     (*reply)["id"] == *id,
                 "the refusal is an error carrying the request's id");
    }
    return 0;
  }
  if (request && !strict) {
    // An id holding a number past what a double holds fails the strict
    // reader alone: the request still reads, and its reply carries the id
    // as it came.
    fuzz::must(!request->id_text.empty() && !json::parse_strict(request->id_text),
               "only an id no reader takes makes a request the strict reader refuses");
    const std::string id_text = request->id_text;
    answer(std::move(*request));
    fuzz::must(replies.size() == 1, "one request, one reply");
    fuzz::must(replies.front().find("\"id\":" + id_text) != std::string::npos, "the reply carries the id as sent");
    return 0;
  }
  fuzz::must(request.has_value() == (strict && link::protocol::is_request(*strict)),
             "a frame is a request exactly when the nlohmann strict reader reads one");
  if (!request) return 0;
  fuzz::must(test::same_json(link::protocol::id_of(request->envelope), link::protocol::id_of(*strict)), "the same id");
  fuzz::must(link::protocol::request_method(request->envelope) == link::protocol::request_method(*strict),
             "the same method");

  answer(std::move(*request));

  fuzz::must(replies.size() == 1, "one request, one reply");
  auto reply = json::parse_strict(replies.front());
  fuzz::must(reply.has_value() && reply->is_object(), "the reply reads back as an object");
  fuzz::must(reply->contains("id") && (*reply)["id"] == link::protocol::id_of(*strict),
             "the reply carries the request's id");
  fuzz::must(reply->contains("result") != reply->contains("error"), "a reply holds a result or an error");

  // What a method saw of params is what was sent.
  const std::string method = link::protocol::request_method(*strict);
  const json::Json& sent = link::protocol::params_of(*strict);
  if (method == "echo") fuzz::must((*reply)["result"] == sent, "echo sees params as sent");
  if (method == "view") {
    json::Json seen = (*reply)["result"]["params"];
    if ((*reply)["result"].contains("content")) seen["content"] = (*reply)["result"]["content"];
    fuzz::must(seen == sent, "a viewed member and the rest of params make params as sent");
  }
  return 0;
}
