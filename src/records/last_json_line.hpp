#pragma once
// What the client reads of a sidecar script's standard output: its last
// line only, as one JSON value.
//
// The rules: lines end at "\n" and one "\r" before it is dropped; a final
// "\n" starts no empty last line, so output ending in an empty line has an
// empty last line; no output gives the empty line. The line is decoded as
// UTF-8 with invalid sequences as U+FFFD and trimmed of Unicode white space,
// then read by the strict JSON reader (nothing but white space may follow
// the value; duplicate keys are refused).
//
// Pure; any thread.
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::records {

// The last line of `output`, decoded and trimmed.
[[nodiscard]] std::string last_output_line(std::string_view output);

struct LastJsonLine {
  std::string line;          // the decoded, trimmed last line
  Result<json::Json> value;  // the parsed value, or the reader's error text
};

[[nodiscard]] LastJsonLine read_last_json_line(std::string_view output);

}  // namespace vt::records
