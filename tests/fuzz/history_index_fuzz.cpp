// A history folder's index.json as it may lie on disk: the reader gives an
// array (the strict parse, or empty), and the retention rule keeps at most
// five entries in order and deletes only plain files inside the folder.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/json.hpp"
#include "src/workspace/vt_history_store.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// <tmp>/vt-history-fuzz-XXXXXX/history/{x, folder/}, laid out as a data
// folder's history: "x" sits where "../x" points.
struct Folders {
  vt::fuzz::Scratch scratch{"vt-history-fuzz-"};
  fs::path base = scratch.base();
  fs::path folder = base / "history" / "folder";
  Folders() { fs::create_directories(folder); }
};

const Folders& folders() {
  static const Folders f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const Folders& s = folders();
  const std::string_view text = fuzz::text_of(data, size);
  fuzz::put(s.folder / "index.json", text);
  fuzz::put(s.folder.parent_path() / "x", "outside");

  const json::Json entries = workspace::read_history_index(s.folder);
  fuzz::must(entries.is_array(), "the index reads as an array");
  auto strict = json::parse_strict(text);
  fuzz::must(strict && strict->is_array() ? entries == *strict : entries.empty(),
             "an array read strictly, anything else empty");

  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours(12);
  const workspace::PrunePlan plan = workspace::plan_prune(entries, now);
  fuzz::must(plan.kept.is_array() && plan.kept.size() <= workspace::kHistoryKeepVersions, "at most five are kept");
  fuzz::must(plan.kept.size() + plan.doomed.size() <= entries.size(), "every entry is kept or dropped once");
  for (std::size_t i = 1; i < plan.kept.size(); ++i) {
    fuzz::must(workspace::entry_text(plan.kept[i - 1], "saved_at") >= workspace::entry_text(plan.kept[i], "saved_at"),
               "kept entries are newest first");
  }
  for (const auto& name : plan.doomed) {
    fuzz::must(workspace::is_plain_version_name(name), "a deletion names one plain name");
    const fs::path target = s.folder / name;
    fuzz::must(target.parent_path() == s.folder && target.filename() == name, "a deletion stays in the folder");
  }

  const json::Json kept = workspace::prune_history(s.folder, entries, now);
  fuzz::must(kept == plan.kept, "the pruning keeps what the plan keeps");
  fuzz::must(fs::exists(s.folder.parent_path() / "x") && fs::is_directory(s.folder), "nothing outside the folder went");
  return 0;
}
