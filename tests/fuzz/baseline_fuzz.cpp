// .vt-baseline.json as it may lie in the profiles folder: whatever the
// reader accepts yields, as stale entries, only relative names that stay
// inside the profiles folder (nothing absolute, nothing climbing, no control
// character), and a manifest written back reads into the same manifest.
#include <string>
#include <vector>

#include "platform/path_model.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "zph_local_host/deploy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  auto manifest = host::parse_baseline(fuzz::text_of(data, size));
  if (!manifest) {
    fuzz::must(!manifest.error().empty(), "a refusal says why");
    return 0;
  }
  auto again = host::parse_baseline(host::baseline_text(*manifest));
  fuzz::must(again.has_value() && again->version == manifest->version && again->files == manifest->files,
             "a written manifest reads back");

  const std::vector<std::string> current;
  host::StaleBaselineEntries stale(manifest->files, current);
  constexpr std::string_view kProfiles = "/data/engine/profiles";
  while (auto entry = stale.next()) {
    fuzz::must(entry->empty() || (entry->front() != '/' && entry->front() != '\\'), "no absolute entry");
    fuzz::must(entry->find("..") == std::string::npos, "no climbing entry");
    fuzz::must(entry->find(':') == std::string::npos, "no drive or stream entry");
    for (unsigned char c : *entry) fuzz::must(c >= 0x20 && c != 0x7f, "no control character");
    // Either separator may be taken as one by some system: neither leaves.
    for (char sep : {'/', '\\'}) {
      std::string as_slashes = *entry;
      for (char& c : as_slashes) {
        if (c == sep) c = '/';
      }
      const std::string joined = platform::lexical_normalize(std::string(kProfiles) + "/" + as_slashes);
      fuzz::must(platform::path_inside(joined, kProfiles), "the entry stays inside the profiles folder");
    }
  }
  return 0;
}
