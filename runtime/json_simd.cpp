#include "runtime/json_simd.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace vt::json {

namespace {

namespace od = simdjson::ondemand;

std::unexpected<std::string> simd_fail(simdjson::error_code e) {
  return fail(fmt::format("invalid JSON ({})", simdjson::error_message(e)));
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A token as simdjson hands it: from its first byte to the next structural
// character, white space included.
std::string_view trimmed(std::string_view t) {
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar, whole token.
bool number_syntax(std::string_view t, bool& integral) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  integral = true;
  if (i < t.size() && t[i] == '.') {
    integral = false;
    ++i;
    if (i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    integral = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i == t.size();
}

// The decimal exponent of the leading digit, roughly: enough to tell a
// number too large for a double from one too small.
long magnitude(std::string_view t) {
  std::size_t i = t.front() == '-' ? 1 : 0;
  long lead = 0;
  bool seen = false, dot = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      dot = true;
      continue;
    }
    if (!seen && t[i] != '0') seen = true;
    if (seen && !dot) ++lead;
    if (!seen && dot) --lead;
  }
  long exp = 0;
  if (i < t.size()) {
    std::string_view e = t.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    auto r = std::from_chars(e.data(), e.data() + e.size(), exp);
    if (r.ec == std::errc::result_out_of_range) exp = e.front() == '-' ? -100000 : 100000;
  }
  return seen ? lead + exp : -100000;
}

// As nlohmann reads numbers: a negative integer that fits is signed, a
// non-negative one unsigned, anything else a double; a double too large
// is refused, one too small is zero.
Result<Json> number(std::string_view t) {
  bool integral = false;
  if (!number_syntax(t, integral)) return fail("invalid JSON (bad number)");
  const char* end = t.data() + t.size();
  if (integral) {
    if (t.front() == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(t.data(), end, v); r.ec == std::errc() && r.ptr == end) return Json(v);
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(t.data(), end, v); r.ec == std::errc() && r.ptr == end) return Json(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), end, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude(t) > 0) return fail("number overflow");
    d = t.front() == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != end) {
    return fail("invalid JSON (bad number)");
  }
  return Json(d);
}

// The string token (quotes included) ends at its first unescaped quote.
bool closes_at_end(std::string_view t) {
  if (t.size() < 2 || t.front() != '"') return false;
  std::size_t i = 1;
  while (i < t.size() - 1) {
    if (t[i] == '\\') {
      i += 2;
    } else if (t[i] == '"') {
      return false;
    } else {
      ++i;
    }
  }
  return i == t.size() - 1 && t.back() == '"';
}

// A key this long or shorter lives inside its string, with no block of its own.
const std::size_t kShortString = std::string().capacity();

// How many values the text holds if it is JSON, without indexing it: the
// root, then one per comma and one more per container that is not empty
// (outside strings). Exact for JSON text; for other text a number the
// reader's own pass would refuse anyway.
std::size_t value_count(std::string_view t) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i++];
    if (c == '"') {
      while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == ',') {
      ++n;
    } else if (c == '[' || c == '{') {
      std::size_t j = i;
      while (j < t.size() && is_ws(t[j])) ++j;
      if (j < t.size() && t[j] != ']' && t[j] != '}') ++n;
    }
  }
  return n;
}

// Where the key whose text starts at `raw` (past its quote) ends: its
// closing quote. Stage one has seen the key close.
std::size_t closing_quote(const char* raw) {
  std::size_t i = 0;
  while (raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
  return i;
}

// The key whose text starts at `raw` (past its quote) when no escape is in
// it; a null view otherwise.
std::string_view plain_key(const char* raw) {
  const char* p = raw;
  while (*p != '"') {
    if (*p == '\\') return {};
    ++p;
  }
  return {raw, static_cast<std::size_t>(p - raw)};
}

// Whether the escapes of a string's text (quotes left out) are all valid
// and one of them spells half a surrogate pair alone: the reader refuses
// that as a lone surrogate, not as text that is no JSON.
bool has_lone_surrogate(std::string_view raw) {
  auto hex = [&](std::size_t at, unsigned& out) {
    if (at + 4 > raw.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = raw[k];
      const unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 16u;
      if (d > 15) return false;
      out = out * 16 + d;
    }
    return true;
  };
  bool lone = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (++i >= raw.size()) return false;
    if (std::string_view("\"\\/bfnrt").find(raw[i]) != std::string_view::npos) continue;
    unsigned cp = 0;
    if (raw[i] != 'u' || !hex(i + 1, cp)) return false;
    i += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lone = true;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' && hex(i + 3, low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        i += 6;
      } else {
        lone = true;
      }
    }
  }
  return lone;
}

class Walker {
 public:
  Walker(std::size_t detach_from, std::size_t max_values, std::vector<DetachedString>& detached)
      : detach_from_(detach_from), max_values_(max_values), detached_(detached) {}

  std::size_t values() const { return values_; }
  std::size_t key_bytes() const { return key_bytes_; }

  // The value, or a discarded one when it was detached.
  Result<Json> value(od::value v, std::size_t depth) {
    VT_TRY(count());
    od::json_type type{};
    if (auto e = v.type().get(type)) return simd_fail(e);
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (auto e = v.get_object().get(o)) return simd_fail(e);
        return object(o, depth);
      }
      case od::json_type::array: {
        od::array a;
        if (auto e = v.get_array().get(a)) return simd_fail(e);
        return array(a, depth);
      }
      case od::json_type::string:
        return string(trimmed(v.raw_json_token()), [&v] { return v.get_string(); });
      default:
        return scalar(trimmed(v.raw_json_token()));
    }
  }

  // A root that is no container.
  Result<Json> root_scalar(od::document& doc) {
    VT_TRY(count());
    std::string_view t;
    if (auto e = doc.raw_json_token().get(t)) return simd_fail(e);
    t = trimmed(t);
    if (!t.empty() && t.front() == '"') {
      return string(t, [&doc] { return doc.get_string(); });
    }
    return scalar(t);
  }

  Result<Json> container(od::document& doc, od::json_type type) {
    VT_TRY(count());
    if (type == od::json_type::object) {
      od::object o;
      if (auto e = doc.get_object().get(o)) return simd_fail(e);
      return object(o, 0);
    }
    od::array a;
    if (auto e = doc.get_array().get(a)) return simd_fail(e);
    return array(a, 0);
  }

 private:
  Status count() {
    if (++values_ > max_values_) return fail(fmt::format("more than {} values in one document", max_values_));
    return {};
  }

  Result<Json> object(od::object& o, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(fmt::format("nesting deeper than {}", kMaxDepth));
    Json out = Json::object();
    std::vector<std::string> left_out;  // this object's detached keys
    for (auto field : o) {
      od::field f;
      if (auto e = std::move(field).get(f)) return simd_fail(e);
      // A key without an escape is its own text (stage one has checked its
      // bytes): read in place, it is not copied into the parser's buffer
      // first, which for long keys grows as large as the frame.
      const char* raw = f.key().raw();  // before unescaped_key, which consumes the key
      std::string_view k = plain_key(raw);
      if (k.data() == nullptr) {
        if (auto e = f.unescaped_key().get(k)) {
          const std::size_t end = closing_quote(raw);
          if (has_lone_surrogate({raw, end})) return fail("invalid JSON (lone surrogate in a key)");
          return simd_fail(e);
        }
        // An escape may spell a lone surrogate, which is no UTF-8.
        if (!simdjson::validate_utf8(k)) return fail("invalid JSON (lone surrogate in a key)");
      }
      std::string key(k);
      key_bytes_ += key.capacity() > kShortString ? key.capacity() + 1 : 0;
      if (out.contains(key) || std::find(left_out.begin(), left_out.end(), key) != left_out.end()) {
        return fail(fmt::format("duplicate key \"{}\"", key));
      }
      path_.push_back(key);
      auto member = value(f.value(), depth + 1);
      path_.pop_back();
      if (!member) return std::unexpected(std::move(member.error()));
      if (!member->is_discarded()) {
        out.emplace(std::move(key), std::move(*member));
      } else {
        left_out.push_back(std::move(key));
      }
    }
    return out;
  }

  Result<Json> array(od::array& a, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(fmt::format("nesting deeper than {}", kMaxDepth));
    Json out = Json::array();
    ++arrays_open_;
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return simd_fail(e);
      auto item = value(v, depth + 1);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));  // never detached: arrays_open_ > 0
    }
    --arrays_open_;
    return out;
  }

  // `t` is the whole token, quotes included; `unescape` consumes the value.
  template <class Unescape>
  Result<Json> string(std::string_view t, Unescape unescape) {
    if (!closes_at_end(t)) return fail("invalid JSON (bad string)");
    std::string_view raw = t.substr(1, t.size() - 2);
    if (raw.find('\\') == std::string_view::npos) {
      // Stage one has checked the bytes: valid UTF-8, no control character.
      if (raw.size() >= detach_from_ && arrays_open_ == 0 && !path_.empty()) {
        detached_.push_back(DetachedString{path_, raw});
        return Json(Json::value_t::discarded);
      }
      return Json(std::string(raw));
    }
    std::string_view s;
    if (auto e = unescape().get(s)) {
      if (has_lone_surrogate(raw)) return fail("invalid JSON (lone surrogate in a string)");
      return simd_fail(e);
    }
    if (!simdjson::validate_utf8(s)) return fail("invalid JSON (lone surrogate in a string)");
    return Json(std::string(s));
  }

  Result<Json> scalar(std::string_view t) {
    if (t == "true") return Json(true);
    if (t == "false") return Json(false);
    if (t == "null") return Json(nullptr);
    return number(t);
  }

  std::size_t detach_from_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::size_t key_bytes_ = 0;
  std::vector<DetachedString>& detached_;
  std::vector<std::string> path_;
  std::size_t arrays_open_ = 0;
};

}  // namespace

std::shared_ptr<const PaddedText> PaddedText::copy_of(std::string_view text) {
  auto bytes = std::make_unique_for_overwrite<char[]>(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(bytes.get(), text.data(), text.size());
  std::memset(bytes.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return std::make_shared<const PaddedText>(std::move(bytes), text.size());
}

Result<SimdRead> parse_strict_simd(const PaddedText& padded, std::size_t detach_from, std::size_t max_values) {
  const std::string_view text = padded.view();
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON value");
  // Indexing costs some bytes per byte of text: a frame with more values
  // than may be read is refused before, by a count that costs nothing.
  if (max_values != std::numeric_limits<std::size_t>::max() && value_count(text) > max_values) {
    return fail(fmt::format("more than {} values in one document", max_values));
  }
  // Depth is checked by the walk, with the same limit and text as the
  // nlohmann reader; simdjson's own limit (1024) is above it.
  static_assert(simdjson::DEFAULT_MAX_DEPTH > kMaxDepth);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc)) {
    return simd_fail(e);
  }
  od::json_type type{};
  if (auto e = doc.type().get(type)) return simd_fail(e);
  const bool container = type == od::json_type::object || type == od::json_type::array;
  // Only white space may follow the root value. A container's extent comes
  // from skipping it; a scalar's token runs up to the next structural
  // character, so it must run to the end.
  std::string_view extent;
  if (auto e = (container ? doc.raw_json() : doc.raw_json_token()).get(extent)) return simd_fail(e);
  const std::size_t after = static_cast<std::size_t>(extent.data() - text.data()) + extent.size();
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(after), text.end(), is_ws)) {
    return fail("invalid JSON (text after the value)");
  }
  doc.rewind();

  SimdRead out;
  Walker walk(detach_from, max_values, out.detached);
  if (container) {
    out.value = VT_TRY(walk.container(doc, type));
  } else {
    out.value = VT_TRY(walk.root_scalar(doc));
  }
  out.values = walk.values();
  out.key_bytes = walk.key_bytes();
  return out;
}

std::optional<std::string_view> LargeStrings::find(std::string_view key) const {
  for (const auto& [name, text] : members_) {
    if (name == key) return text;
  }
  return std::nullopt;
}

void LargeStrings::restore_into(Json& object, const std::vector<std::string>& kept) {
  std::erase_if(members_, [&](const auto& m) {
    if (std::find(kept.begin(), kept.end(), m.first) != kept.end()) return false;
    object[m.first] = std::string(m.second);
    return true;
  });
  if (members_.empty()) owner_.reset();
}

}  // namespace vt::json
