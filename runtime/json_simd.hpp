#pragma once
// The strict JSON reader for large messages, over simdjson: the same
// acceptance and the same value as json::parse_strict with its default
// options (duplicate keys, a byte-order mark, comments, trailing text,
// nesting past kMaxDepth and invalid UTF-8 refused; integers as nlohmann
// makes them, larger ones as doubles), several times faster.
//
// It can leave large strings out of the value: an object member's string
// of at least `detach_from` bytes without an escape in it, with only
// objects around it, is recorded as a view into the text instead, so a
// payload is never copied into a JSON string.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::json {

// A copy of a message with the zeroed bytes simdjson may read past its end.
class PaddedText {
 public:
  static std::shared_ptr<const PaddedText> copy_of(std::string_view text);
  std::string_view view() const { return {bytes_.get(), size_}; }

  PaddedText(std::unique_ptr<char[]> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// A string left out of the value: the keys from the root down to its
// member, and its bytes (which are its value: it holds no escape).
struct DetachedString {
  std::vector<std::string> path;
  std::string_view text;
};

struct SimdRead {
  Json value;
  std::vector<DetachedString> detached;  // in text order
  std::size_t values = 0;                // the detached strings among them
  std::size_t key_bytes = 0;             // held by keys too long to live in their string
};

inline constexpr std::size_t kNoDetaching = std::numeric_limits<std::size_t>::max();

// The detached views point into `text`, which must outlive them. The error
// names the problem; of the input it quotes at most a duplicate key. More
// than `max_values` values are refused as json::parse_strict refuses them,
// by a count made before the text is indexed.
[[nodiscard]] Result<SimdRead> parse_strict_simd(const PaddedText& text, std::size_t detach_from = kNoDetaching,
                                                 std::size_t max_values = kMaxValues);

// String members of one object, kept as views into the text they were read
// from; holding them keeps that text alive. Copies are cheap.
class LargeStrings {
 public:
  LargeStrings() = default;
  LargeStrings(std::shared_ptr<const PaddedText> owner, std::vector<std::pair<std::string, std::string_view>> members)
      : owner_(std::move(owner)), members_(std::move(members)) {}

  bool empty() const { return members_.empty(); }
  // The member's text, or none.
  std::optional<std::string_view> find(std::string_view key) const;
  // Moves the members not named in `kept` into `object` as plain strings.
  void restore_into(Json& object, const std::vector<std::string>& kept = {});

 private:
  std::shared_ptr<const PaddedText> owner_;
  std::vector<std::pair<std::string, std::string_view>> members_;
};

}  // namespace vt::json
