#include "src/link/protocol/envelope.hpp"

#include <utility>
#include <vector>

#include "runtime/base64.hpp"
#include "src/client/build_facts.hpp"

namespace vt::app::protocol {

namespace {
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

bool holds_binary(const Json& v) {
  if (v.is_binary()) return true;
  if (!v.is_structured()) return false;
  for (const Json& item : v) {
    if (holds_binary(item)) return true;
  }
  return false;
}

// A value's text in pieces: each run of JSON text is followed by the bytes
// whose base64 comes next (none after the last run).
struct Pieces {
  std::vector<std::pair<std::string, const Json::binary_t*>> runs;
  std::string text;

  void add(const Json& v) {
    if (v.is_binary()) {
      text += '"';
      runs.emplace_back(std::move(text), &v.get_binary());
      text = "\"";
    } else if (v.is_object()) {
      text += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!std::exchange(first, false)) text += ',';
        text += json::dump(Json(it.key()));
        text += ':';
        add(*it);
      }
      text += '}';
    } else if (v.is_array()) {
      text += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!std::exchange(first, false)) text += ',';
        add(item);
      }
      text += ']';
    } else {
      text += json::dump(v);
    }
  }

  // One allocation of the exact size; the base64 is written in place.
  std::string join() const {
    std::size_t size = text.size();
    for (const auto& [run, bytes] : runs) size += run.size() + base64::encoded_size(bytes->size());
    std::string out;
    out.reserve(size);
    for (const auto& [run, bytes] : runs) {
      out += run;
      base64::encode_into(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), out);
    }
    out += text;
    return out;
  }
};

}  // namespace

bool is_request(const Json& frame) { return frame.is_object() && frame.contains("method"); }

std::optional<Request> read_request(std::shared_ptr<const json::PaddedText> text, std::size_t large_from) {
  auto read = json::parse_strict_simd(*text, large_from);
  if (!read) return std::nullopt;
  Request r;
  r.envelope = std::move(read->value);
  std::vector<std::pair<std::string, std::string_view>> large;
  for (json::DetachedString& d : read->detached) {
    if (d.path.size() == 2 && d.path[0] == "params") {
      large.emplace_back(std::move(d.path[1]), d.text);
      continue;
    }
    // Anywhere else (a huge id, a nested member) it goes back as a copy:
    // only members of params are handed to methods as views.
    Json* at = &r.envelope;
    for (std::size_t i = 0; i + 1 < d.path.size(); ++i) at = &(*at)[d.path[i]];
    (*at)[d.path.back()] = std::string(d.text);
  }
  if (!is_request(r.envelope)) return std::nullopt;
  if (!large.empty()) r.large_params = json::LargeStrings(std::move(text), std::move(large));
  return r;
}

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
  if (outcome && holds_binary(*outcome)) {
    Pieces p;
    p.text = "{\"id\":" + json::dump(id) + ",\"result\":";
    p.add(*outcome);
    p.text += '}';
    return p.join();
  }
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
