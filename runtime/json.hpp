#pragma once
// JSON helpers. Generic objects are nlohmann::json (std::map: keys leave in
// byte order); records with a fixed member order use ordered_json.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace vt::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace vt::json

// The writer and the readers of texts are compiled once, in json.cpp, at
// the library's optimisation. Otherwise every program that names them
// makes its own copy and the linker keeps any one of them: a test file's,
// built with less or no optimisation, would then write and read every
// large text of the process, the client code's included. The readers:
// string_view and const char* texts (json.cpp's own), std::string ones.
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

namespace vt::json {

// Nesting beyond this is refused by every reader: deep input must never
// exhaust a stack in a later recursive walk (dump, destruction, copies).
inline constexpr std::size_t kMaxDepth = 512;

// Values beyond this in one document are refused by every reader. A value
// (an object, a member, a number, a string whatever its length) costs up to
// about kValueBytes once read, while its text may be two bytes, so without
// this a dense document costs some 50 times its size; with it one costs at
// most about 40 MiB beyond its strings. Requests and answers hold a few
// thousand values; a file's content is one string.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;
// What one value read may hold at most besides its text: a map node with
// its key, the value itself and its container's share.
inline constexpr std::size_t kValueBytes = 160;

// Compact (indent < 0) or pretty dump; invalid UTF-8 in strings is replaced.
std::string dump(const Json& j, int indent = -1);
std::string dump(const OrderedJson& j, int indent = -1);

// A large text made for a reply keeps this much capacity beyond its size:
// the reply's envelope (its id, the other members) is then written around
// the text in place rather than into a copy of it. An id longer than this
// still works, at the cost of that copy.
inline constexpr std::size_t kReplyTextRoom = 4096;

struct ReadOptions {
  bool refuse_duplicate_keys = true;
  bool refuse_bom = true;
  std::size_t max_values = kMaxValues;
};

// One JSON value with optional white space around it and nothing else.
// Refuses comments ("//" and "/* */" anywhere: "comments are not JSON"), a
// NUL byte anywhere (nlohmann would stop reading at it),
// duplicate keys (when asked), a leading byte-order mark, nesting deeper
// than kMaxDepth and more than `max_values` values. The error text names the problem and its byte position; of
// the input it quotes at most a duplicate key's name, never a value.
[[nodiscard]] Result<Json> parse_strict(std::string_view text, ReadOptions opts = {});

// Lenient reader for peer messages: duplicate keys keep the last value, but
// comments, trailing text, the depth limit and more than kMaxValues values
// are refused as above.
[[nodiscard]] Result<Json> parse(std::string_view text);

// Member readers. A value that is no object counts as an empty one, so a
// caller checks the shape of what it found, not of what it searched.
// The member `key`; none when absent.
[[nodiscard]] const Json* member(const Json& obj, std::string_view key);
// The member when it is a text; none when absent or of another type.
[[nodiscard]] const std::string* string_member(const Json& obj, std::string_view key);
// A copy of the text member; empty when absent or of another type.
[[nodiscard]] std::string string_or_empty(const Json& obj, std::string_view key);

// The allocator's settings, fixed once at the start of the process: blocks
// of 4 MiB or more get mappings of their own, a free top past 8 MiB is given
// back at once, and every thread allocates from one arena. Left to
// themselves, glibc raises both thresholds after each large block freed (up
// to 32 and 64 MiB), and a thread's own arena never gives back its free top
// (not even malloc_trim does): an idle client kept some 60 MiB per large
// answer and per pool thread. Below 4 MiB a block stays in the arena, so a
// reply of a MiB or two costs no mapping.
void fix_allocator_thresholds();

// Gives what is free in every arena back to the system (malloc_trim).
void give_back_freed();

// Hands the memory freed within its scope back to the system when the scope
// ends (give_back_freed). Declare it first in a function that reads a
// peer's answer: it ends after the answer and its value are gone.
class GiveBackOnExit {
 public:
  GiveBackOnExit();
  ~GiveBackOnExit();
  GiveBackOnExit(const GiveBackOnExit&) = delete;
  GiveBackOnExit& operator=(const GiveBackOnExit&) = delete;
};

// The kind of a value as a reader that refuses it names it ("integer",
// "sequence", "map", ...); never the value itself.
[[nodiscard]] std::string_view kind_name(const Json& v);

}  // namespace vt::json
