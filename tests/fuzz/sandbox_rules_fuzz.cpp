// sandbox_rules.json as it may lie on disk: the reader refuses it with a
// reason or gives a record whose fields came from the text; a record written
// back as JSON reads into the same record.
#include <nlohmann/json.hpp>

#include "runtime/json.hpp"
#include "src/workspace/sandbox.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto rules = workspace::parse_sandbox_rules(fuzz::text_of(data, size));
  if (!rules) {
    fuzz::must(!rules.error().empty(), "a refusal says why");
    return 0;
  }
  fuzz::must(rules->rejected_extra_roots.empty(), "refused roots never come from the file");
  nlohmann::json back{{"max_processes", rules->max_processes},
                      {"max_memory_mb", rules->max_memory_mb},
                      {"max_cpu_secs", rules->max_cpu_secs},
                      {"kill_on_close", rules->kill_on_close},
                      {"enabled", rules->enabled},
                      {"extra_write_roots", rules->extra_write_roots}};
  auto again = workspace::parse_sandbox_rules(json::dump(back));
  fuzz::must(again.has_value(), "a written record reads back");
  fuzz::must(again->max_processes == rules->max_processes && again->max_memory_mb == rules->max_memory_mb &&
                 again->max_cpu_secs == rules->max_cpu_secs && again->kill_on_close == rules->kill_on_close &&
                 again->enabled == rules->enabled && again->extra_write_roots == rules->extra_write_roots,
             "every field survives the round trip");
  return 0;
}
