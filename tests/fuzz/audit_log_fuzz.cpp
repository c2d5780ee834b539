// The audit log as it may lie on disk: the chain check and the tail read any
// text, report bad lines by their numbers in order, and a record chained to
// the log's last hash by the writer's rule keeps a valid log valid.
#include <string>

#include "runtime/json.hpp"
#include "src/records/audit_chain.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::string text(fuzz::text_of(data, size));
  const auto lines = records::audit_lines(text);
  const json::Json verdict = records::audit_verify_lines(lines);
  const json::Json& bad = verdict["bad_lines"];
  fuzz::must(verdict["ok"] == true && bad.is_array(), "the check always answers");
  fuzz::must(verdict["valid"] == bad.empty(), "valid exactly when no line is bad");
  std::uint64_t last = 0;
  for (const auto& n : bad) {
    fuzz::must(n.is_number_unsigned() && n.get<std::uint64_t>() > last && n.get<std::uint64_t>() <= lines.size(),
               "bad lines are numbered in file order");
    last = n.get<std::uint64_t>();
  }
  fuzz::must(records::audit_tail_items(lines, 100).size() <= 100, "the tail takes at most n lines");

  if (verdict["valid"] != true) return 0;
  const std::string prev = records::audit_last_hash(lines);
  json::Json record{{"action", "a"},      {"extra", nullptr}, {"prev_hash", prev},          {"result", "ok"},
                    {"source", "client"}, {"target", "t|x"},  {"ts", "2026-01-01 00:00:00"}};
  record["hash"] = records::audit_chain_hash(prev, "2026-01-01 00:00:00", "a", "t|x", "ok");
  std::string grown = text;
  if (!grown.empty() && grown.back() != '\n') grown += '\n';
  grown += json::dump(record) + "\n";
  const json::Json after = records::audit_verify_lines(records::audit_lines(grown));
  fuzz::must(after["valid"] == true, "an appended record keeps a valid log valid");
  return 0;
}
