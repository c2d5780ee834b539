#include "src/link/protocol/envelope.hpp"

#include <utility>
#include <vector>

#include "runtime/base64.hpp"
#include "src/client/build_facts.hpp"

namespace vt::link::protocol {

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One JSON number, exactly: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string whose opening quote is at `i`; npos when it never closes.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at `i`; npos when it does not end.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !is_blank(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// What a frame laid out as one object says at its top level: the text of
// its "id", and whether it has a "method".
struct TopLevel {
  std::optional<std::string_view> id;
  bool has_method = false;
};

// A key's name, read only when it may be "id" or "method": a long key is
// neither, however it is escaped.
std::string short_key_name(std::string_view key) {
  constexpr std::size_t kLongestEscaped = 6 * 6 + 2;  // "method" with every letter escaped
  if (key.find('\\') == std::string_view::npos) return std::string(key.substr(1, key.size() - 2));
  if (key.size() > kLongestEscaped) return {};
  auto decoded = json::parse_strict(key);
  return decoded && decoded->is_string() ? decoded->get_ref<const std::string&>() : std::string();
}

// None when the text is not laid out as one object with nothing after it.
// `to_id`: stops at the id (the text is JSON already, only the id is sought).
std::optional<TopLevel> top_level(std::string_view t, bool to_id = false) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && is_blank(t[i])) ++i;
  };
  TopLevel out;
  int ids = 0;
  blanks();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  blanks();
  bool first = true;
  for (;;) {
    blanks();
    if (first && i < t.size() && t[i] == '}') {
      ++i;
      break;
    }
    first = false;
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string name = short_key_name(t.substr(i, key_end - i));
    i = key_end;
    blanks();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    blanks();
    const std::size_t value_end = skip_value(t, i);
    if (value_end == std::string_view::npos || value_end == i) return std::nullopt;
    if (name == "id") {
      // Two ids: neither is the request's.
      if (ids++ > 0) return std::nullopt;
      out.id = t.substr(i, value_end - i);
      if (to_id) return out;
    }
    if (name == "method") out.has_method = true;
    i = value_end;
    blanks();
    if (i < t.size() && t[i] == '}') {
      ++i;
      break;
    }
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
  blanks();
  if (i != t.size()) return std::nullopt;
  return out;
}

// The text of the top-level member "id" of an object's text; none when
// there is none or the text is not laid out as an object.
std::optional<std::string_view> raw_id(std::string_view t) {
  auto top = top_level(t, true);
  return top ? top->id : std::nullopt;
}

// The value's text with each number in it written as 0, strings as they
// are; none when a number is not one by the JSON grammar or a string does
// not close. What stays is JSON exactly when the value was, numbers apart.
std::optional<std::string> numbers_zeroed(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '"') {
      const std::size_t end = skip_string(t, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(t.substr(i, end - i));
      i = end;
    } else if (t[i] == '-' || is_digit(t[i])) {
      std::size_t end = i + 1;
      while (end < t.size() && (is_digit(t[end]) || std::string_view(".eE+-").find(t[end]) != std::string_view::npos)) {
        ++end;
      }
      if (!is_number_text(t.substr(i, end - i))) return std::nullopt;
      out += '0';
      i = end;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// The reader's failures of a well-formed frame, which its peer is answered:
// a number out of range, the value budget, nesting, a duplicate key, a lone
// surrogate.
bool refused_with_answer(const std::string& error) {
  return error == "number overflow" ||
         (error.starts_with("more than ") && error.ends_with(" values in one document")) ||
         error.starts_with("nesting deeper than ") || error.starts_with("duplicate key ") ||
         error.starts_with("invalid JSON (lone surrogate");
}

// A result's text member at least this long is made into the frame where
// it lies, not copied into it.
constexpr std::size_t kAdoptedTextBytes = std::size_t{1} << 20;

// Text that JSON writes as it is: printable ASCII without quote or
// backslash (base64, say). Blocks of fixed length, so the check vectorises.
bool is_plain_text(std::string_view t) {
  constexpr std::size_t kBlock = 64;
  auto bad = [](unsigned char c) { return (c < 0x20) | (c > 0x7e) | (c == '"') | (c == '\\'); };
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  std::size_t i = 0;
  for (; i + kBlock <= t.size(); i += kBlock) {
    bool any = false;
    for (std::size_t k = 0; k < kBlock; ++k) any |= bad(p[i + k]);
    if (any) return false;
  }
  for (; i < t.size(); ++i) {
    if (bad(p[i])) return false;
  }
  return true;
}

// The longest plain text member of an object result, when long enough to
// adopt.
Json* adoptable_text(Json& result) {
  if (!result.is_object()) return nullptr;
  Json* best = nullptr;
  for (auto& [key, value] : result.items()) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < kAdoptedTextBytes ||
        (best != nullptr && text.size() <= best->get_ref<const std::string&>().size())) {
      continue;
    }
    if (is_plain_text(text)) best = &value;
  }
  return best;
}

// {"id":..,"result":{..}} made around the text of `big`, a member of
// `result`: the text is moved out and the envelope written around it, in
// place when its capacity has room (json::kReplyTextRoom).
std::string frame_around(std::string_view id, Json& result, Json& big) {
  std::string text = std::move(big.get_ref<std::string&>());
  std::string head = "{\"id\":";
  head += id;
  head += ",\"result\":{";
  std::string tail;
  std::string* into = &head;
  bool first = true;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!std::exchange(first, false)) *into += ',';
    *into += json::dump(Json(it.key()));
    *into += ':';
    if (&*it == &big) {
      *into += '"';
      into = &tail;
      tail = "\"";
      continue;
    }
    *into += json::dump(*it);
  }
  tail += "}}";
  text.reserve(head.size() + text.size() + tail.size());
  text.insert(0, head);
  text += tail;
  return text;
}

// The reply with `id` as JSON text.
std::string frame_with_id(std::string_view id, const Result<Json>& outcome) {
  std::string out;
  if (outcome && holds_binary(*outcome)) {
    Pieces p;
    p.text = "{\"id\":";
    p.text += id;
    p.text += ",\"result\":";
    p.add(*outcome);
    p.text += '}';
    return p.join();
  }
  if (outcome) {
    out = "{\"id\":";
    out += id;
    out += ",\"result\":";
    out += json::dump(*outcome);
    out += '}';
    return out;
  }
  out = "{\"error\":";
  out += json::dump(Json{{"code", kErrorCode}, {"message", outcome.error()}});
  out += ",\"id\":";
  out += id;
  out += '}';
  return out;
}

}  // namespace

bool is_request(const Json& frame) { return frame.is_object() && frame.contains("method"); }

std::optional<Request> read_request(std::shared_ptr<const json::PaddedText> text, std::size_t large_from,
                                    std::string* refused) {
  auto read = json::parse_strict_simd(*text, large_from);
  std::optional<std::string> id_text;
  if (!read) {
    const auto top = top_level(text->view());
    const std::optional<std::string_view> id = top ? top->id : std::nullopt;
    // A number past what a double holds, in the id or anywhere inside it,
    // fails the reader; read the rest with the id's numbers written as 0,
    // then answer with the id as it came.
    std::optional<std::string> zeroed;
    std::string id_as_sent;
    std::optional<json::SimdRead> again;
    if (id) {
      // `id` points into the frame, which the read below may replace.
      id_as_sent = std::string(*id);
      zeroed = numbers_zeroed(*id);
      if (zeroed && *zeroed != *id) {
        const std::size_t at = static_cast<std::size_t>(id->data() - text->view().data());
        std::string stand_in(text->view());
        stand_in.replace(at, id->size(), *zeroed);
        auto copy = json::PaddedText::copy_of(stand_in);
        if (auto r = json::parse_strict_simd(*copy, large_from)) {
          again = std::move(*r);
          text = std::move(copy);
        } else {
          read = std::unexpected(std::move(r.error()));
        }
      }
    }
    if (!again) {
      // The rest holds what no reader takes although the frame is a request
      // laid out whole: its peer waits for an answer, so it gets one, when
      // its id can be read (it must be JSON, numbers apart).
      const bool answered =
          refused_with_answer(read.error()) && id && top->has_method && zeroed && json::parse_strict(*zeroed);
      if (!answered) {
        if (refused != nullptr) *refused = std::move(read.error());
        return std::nullopt;
      }
      Request r;
      r.envelope = Json::object();
      r.id_text = std::move(id_as_sent);
      r.refusal = "请求无法读取: " + read.error();
      r.held_bytes = r.id_text.size();
      return r;
    }
    read = std::move(*again);
    id_text = std::move(id_as_sent);
  }
  Request r;
  r.held_bytes = text->view().size() + read->values * json::kValueBytes + read->key_bytes;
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
  // The id goes back as its own text, whatever its type: no number in it
  // is rounded, no string re-escaped, no member reordered.
  if (!id_text && member(r.envelope, "id") != nullptr) {
    if (auto raw = raw_id(text->view())) id_text = std::string(*raw);
  }
  if (id_text) r.id_text = std::move(*id_text);
  if (!large.empty()) r.large_params = json::LargeStrings(std::move(text), std::move(large));
  return r;
}

std::string request_method(const Json& request) {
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

std::string reply_frame(const Json& id, const Result<Json>& outcome) { return frame_with_id(json::dump(id), outcome); }

std::string reply_frame(const Request& request, const Result<Json>& outcome) {
  if (!request.id_text.empty()) return frame_with_id(request.id_text, outcome);
  return reply_frame(id_of(request.envelope), outcome);
}

std::string reply_frame_taking(const Request& request, Result<Json>&& outcome) {
  if (outcome) {
    if (Json* big = adoptable_text(*outcome); big != nullptr) {
      const std::string id = request.id_text.empty() ? json::dump(id_of(request.envelope)) : request.id_text;
      return frame_around(id, *outcome, *big);
    }
  }
  return reply_frame(request, std::as_const(outcome));
}

std::string register_frame() {
  return json::dump(Json{
      {"type", "register"}, {"client", std::string(client::kClientName)}, {"version", std::string(client::kVersion)}});
}

}  // namespace vt::link::protocol
