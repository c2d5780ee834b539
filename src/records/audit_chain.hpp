#pragma once
// The audit log's text rules, without any file: how the log splits into
// lines, how a record's chain hash is made, and how the verification
// judges its lines.
//
// Every function is pure and may be called from any thread.
//
// A line that is not valid UTF-8, or not strict JSON (duplicate keys, a
// byte-order mark, trailing text), is an unparsable line: every reader
// passes it over, and the verification still counts it in its numbering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"

namespace vt::records {

// The fixed first line of a trimmed log, without its line feed.
inline constexpr std::string_view kAuditTruncationMarker =
    R"({"ts":"","source":"client","action":"audit_truncated","target":"","result":"ok","truncated":true})";

// The previous hash of a log's first record.
inline constexpr std::string_view kAuditGenesis = "genesis";

// Lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The hash of "prev|ts|action|target|result", nothing escaped.
std::string audit_chain_hash(std::string_view prev, std::string_view ts, std::string_view action,
                             std::string_view target, std::string_view result);

// The lines of a log: split at "\n", one "\r" before it dropped; a final
// line feed starts no empty last line. The views point into `text`.
std::vector<std::string_view> audit_lines(std::string_view text);

// The chain re-computed over a log fed one line at a time:
// {bad_lines, lines, ok, valid}. Only the first line may be a truncation
// marker (an object whose "truncated" is true); elsewhere such a line is a
// record like any other, so inserting the marker cannot hide an edit.
class AuditChainCheck {
 public:
  void line(std::string_view text);
  // A line too long to hold: unparsable, but it has its number.
  void unparsable_line() { ++number_; }
  json::Json result() const;

 private:
  std::string expected_ = std::string(kAuditGenesis);
  bool restart_ = false;  // the record after a leading marker names its own predecessor
  json::Json bad_ = json::Json::array();
  std::uint64_t records_ = 0;
  std::uint64_t number_ = 0;
};

}  // namespace vt::records
