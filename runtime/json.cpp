#include "runtime/json.hpp"

#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <set>
#include <vector>

// What json.hpp declares made elsewhere is made here.
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::lexer<nlohmann::json,
                                       nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::parser<nlohmann::json,
                                        nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

namespace vt::json {

namespace {

// SAX builder: nlohmann's own DOM builder with two extra refusals.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(std::string_view text, bool refuse_dups, std::size_t max_values)
      : text_(text), refuse_dups_(refuse_dups), max_values_(max_values) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (refuse_dups_ && !f.keys.insert(k).second) {
      error_ = fmt::format("duplicate key \"{}\"", k);
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t pos, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // nlohmann reports the byte count read, so the offending byte is pos - 1.
    std::size_t at = pos == 0 ? 0 : pos - 1;
    if (at + 1 < text_.size() && text_[at] == '/' && (text_[at + 1] == '/' || text_[at + 1] == '*')) {
      error_ = fmt::format("comments are not JSON (at byte {})", pos);
      return false;
    }
    // The message quotes the token read so far, which may be part of a
    // secret held in the text: cut that quote out.
    std::string what = ex.what();
    std::string quote = "; last read: '" + last_token + "'";
    if (auto q = what.find(quote); q != std::string::npos) what.erase(q, quote.size());
    error_ = fmt::format("{} (at byte {})", what, pos);
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J value;
    std::string key;
    std::set<std::string> keys;
  };

  bool put(J v) {
    if (++values_ > max_values_) {
      error_ = fmt::format("more than {} values in one document", max_values_);
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array())
      f.value.push_back(std::move(v));
    else
      f.value[f.key] = std::move(v);
    return true;
  }
  bool open(J v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {}", kMaxDepth);
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  bool close() {
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::string_view text_;
  bool refuse_dups_;
  std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<Frame> stack_;
  J root_;
  std::string error_;
};

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_dups, bool refuse_bom, std::size_t max_values) {
  if (refuse_bom && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("byte-order mark before the JSON value");
  }
  // nlohmann takes a NUL byte for the end of the input, so text after one
  // would pass unread; no JSON text holds a raw NUL.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("invalid JSON: a NUL byte (at byte {})", nul + 1));
  }
  StrictBuilder<J> b(text, refuse_dups, max_values);
  // strict: anything but white space after the value is an error. Comments
  // are not JSON: every reader here refuses them.
  constexpr bool kStrict = true, kIgnoreComments = false;
  bool ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, kStrict, kIgnoreComments);
  if (!ok) return fail(b.error().empty() ? std::string("invalid JSON") : b.error());
  return b.take();
}

}  // namespace

std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> parse_strict(std::string_view text, ReadOptions opts) {
  return parse_impl<Json>(text, opts.refuse_duplicate_keys, opts.refuse_bom, opts.max_values);
}
Result<Json> parse(std::string_view text) { return parse_impl<Json>(text, false, false, kMaxValues); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string string_or_empty(const Json& obj, std::string_view key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? *s : std::string();
}

void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 4 << 20, kTrimThreshold = 8 << 20;
  // Where glibc refuses, the trims still give back what they can.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // One arena: a trim gives back its free top too, which it never does for
  // the arenas of other threads.
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void give_back_freed() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

GiveBackOnExit::GiveBackOnExit() = default;

GiveBackOnExit::~GiveBackOnExit() { give_back_freed(); }

std::string_view kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

}  // namespace vt::json
