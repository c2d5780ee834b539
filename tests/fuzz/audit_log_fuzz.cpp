// The audit log as it may lie on disk, read and grown by the client's own
// readers and writer: the chain check and the tail read any text, report
// bad lines by their numbers in order, and an appended record keeps a valid
// log valid.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/json.hpp"
#include "src/records/audit.hpp"
#include "src/records/audit_chain.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// <tmp>/vt-audit-fuzz-XXXXXX/audit.log, written anew for each input.
struct Scratch {
  fs::path base;
  fs::path log;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "vt-audit-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    log = base / "audit.log";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static Scratch& scratch() {
    static Scratch s;
    return s;
  }
};

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const Scratch& s = Scratch::scratch();
  const std::string_view text = fuzz::text_of(data, size);
  put(s.log, text);
  const auto lines = records::audit_lines(text);

  const json::Json verdict = records::verify_audit_chain(s.log);
  const json::Json& bad = verdict["bad_lines"];
  fuzz::must(verdict["ok"] == true && bad.is_array(), "the check always answers");
  fuzz::must(verdict["valid"] == bad.empty(), "valid exactly when no line is bad");
  std::uint64_t last = 0;
  for (const auto& n : bad) {
    fuzz::must(n.is_number_unsigned() && n.get<std::uint64_t>() > last && n.get<std::uint64_t>() <= lines.size(),
               "bad lines are numbered in file order");
    last = n.get<std::uint64_t>();
  }
  const json::Json tail = records::audit_tail(s.log, 100);
  fuzz::must(tail["items"].is_array() && tail["items"].size() <= 100, "the tail takes at most n lines");

  if (verdict["valid"] != true) return 0;
  const json::Json record{{"action", "a"}, {"result", "ok"}, {"target", "t|x"}, {"ts", "2026-01-01 00:00:00"}};
  auto appended = records::append_audit_record(s.log, record);
  fuzz::must(appended.has_value(), "a record appends to any log");
  const json::Json after = records::verify_audit_chain(s.log);
  fuzz::must(after["valid"] == true, "an appended record keeps a valid log valid");
  return 0;
}
