// The audit log as it may lie on disk, read and grown by the client's own
// readers and writer: the chain check and the tail read any text, report
// bad lines by their numbers in order, and an appended record keeps a valid
// log valid.
#include <filesystem>
#include <string>

#include "runtime/json.hpp"
#include "src/records/audit.hpp"
#include "src/records/audit_chain.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// <tmp>/vt-audit-fuzz-XXXXXX/audit.log, written anew for each input.
const std::filesystem::path& log_file() {
  static const vt::fuzz::Scratch scratch("vt-audit-fuzz-");
  static const std::filesystem::path log = scratch.base() / "audit.log";
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const std::filesystem::path& log = log_file();
  const std::string_view text = fuzz::text_of(data, size);
  fuzz::put(log, text);
  const auto lines = records::audit_lines(text);

  const json::Json verdict = records::verify_audit_chain(log);
  const json::Json& bad = verdict["bad_lines"];
  fuzz::must(verdict["ok"] == true && bad.is_array(), "the check always answers");
  fuzz::must(verdict["valid"] == bad.empty(), "valid exactly when no line is bad");
  std::uint64_t last = 0;
  for (const auto& n : bad) {
    fuzz::must(n.is_number_unsigned() && n.get<std::uint64_t>() > last && n.get<std::uint64_t>() <= lines.size(),
               "bad lines are numbered in file order");
    last = n.get<std::uint64_t>();
  }
  const json::Json tail = records::audit_tail(log, 100);
  fuzz::must(tail["items"].is_array() && tail["items"].size() <= 100, "the tail takes at most n lines");

  if (verdict["valid"] != true) return 0;
  const json::Json record{{"action", "a"}, {"result", "ok"}, {"target", "t|x"}, {"ts", "2026-01-01 00:00:00"}};
  auto appended = records::append_audit_record(log, record);
  fuzz::must(appended.has_value(), "a record appends to any log");
  const json::Json after = records::verify_audit_chain(log);
  fuzz::must(after["valid"] == true, "an appended record keeps a valid log valid");
  return 0;
}
