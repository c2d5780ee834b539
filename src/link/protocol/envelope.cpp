#include "src/link/protocol/envelope.hpp"

#include "src/client/build_facts.hpp"

namespace vt::app::protocol {

namespace {
const Json& null_json() {
  static const Json kNull;
  return kNull;
}
}  // namespace

bool is_request(const Json& frame) { return frame.is_object() && frame.contains("method"); }

std::string method_of(const Json& request) {
  const std::string* m = string_member(request, "method");
  return m != nullptr ? *m : std::string();
}

const Json& params_of(const Json& request) {
  const Json* p = member(request, "params");
  return p != nullptr ? *p : null_json();
}

Json id_of(const Json& request) {
  const Json* id = member(request, "id");
  return id != nullptr ? *id : Json();
}

std::string reply_frame(const Json& id, const Result<Json>& outcome) {
  Json reply = Json::object();
  reply["id"] = id;
  if (outcome) {
    reply["result"] = *outcome;
  } else {
    reply["error"] = Json{{"code", kErrorCode}, {"message", outcome.error()}};
  }
  return json::dump(reply);
}

std::string register_frame() {
  return json::dump(Json{{"type", "register"},
                         {"client", std::string(kClientName)},
                         {"version", std::string(kVersion)}});
}

const Json* member(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& params, std::string_view name) {
  const Json* m = member(params, name);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace vt::app::protocol
