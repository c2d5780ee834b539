#include "src/records/last_json_line.hpp"

#include <utility>

#include "runtime/text.hpp"
#include "src/records/audit_chain.hpp"

namespace vt::records {

std::string last_output_line(std::string_view output) {
  // The audit log's line rule is the same one.
  auto lines = audit_lines(output);
  if (lines.empty()) return {};
  std::string decoded = text::to_valid_utf8(lines.back());
  return std::string(text::trim_unicode(decoded));
}

LastJsonLine read_last_json_line(std::string_view output) {
  std::string line = last_output_line(output);
  auto value = json::parse_strict(line);
  return LastJsonLine{std::move(line), std::move(value)};
}

}  // namespace vt::records
