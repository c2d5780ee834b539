// A control plane's skill replies as they may arrive: the index reader never
// fails and keeps only valid names; a bundle that reads gives files whose
// accepted paths stay inside the skill folder, whose decoded content keeps
// its limit, and whose installation writes nothing beside its own folders.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
#include "runtime/base64.hpp"
#include "runtime/json.hpp"
#include "src/updates/skill_sync.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// The scratch tree of this process: <tmp>/vt-skill-fuzz-<pid>/{sentinel,
// skills/}; the sentinel is where "../sentinel" points from the skills folder.
struct ScratchTree {
  fs::path base = fs::temp_directory_path() / ("vt-skill-fuzz-" + std::to_string(::getpid()));
  ScratchTree() {
    fs::create_directories(base / "skills");
    std::ofstream(base / "sentinel") << "outside";
  }
  ~ScratchTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const fs::path& scratch_base() {
  static const ScratchTree tree;
  return tree.base;
}

// Installs with this many files at most, to keep each input quick.
constexpr std::size_t kInstallFiles = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt;
  const fs::path& base = scratch_base();
  const fs::path skills = base / "skills";
  auto parsed = json::parse_strict(fuzz::text_of(data, size));
  if (!parsed) return 0;

  if (auto index = updates::read_skill_index(*parsed)) {
    fuzz::must(index->skills.size() <= updates::kMaxSkillIndexEntries, "an index read holds at most its cap");
    for (const auto& [name, hash] : index->skills)
      fuzz::must(updates::is_valid_skill_name(name), "index names pass the rule");
  }

  auto bundle = updates::read_remote_bundle("fz", *parsed);
  if (!bundle) {
    fuzz::must(bundle.error().starts_with("技能 fz 响应结构异常: "), "a bundle failure names the skill");
    return 0;
  }
  const std::string root = (skills / ".tmp-fz").string();
  for (const auto& file : bundle->files) {
    if (auto rel = updates::normalize_skill_path("fz", file)) {
      fuzz::must(!rel->empty() && !rel->starts_with('/') && rel->find("..") == std::string::npos &&
                     rel->find(':') == std::string::npos && platform::is_path_text(*rel),
                 "an accepted path is relative, plain and without control characters");
      fuzz::must(platform::path_inside(platform::lexical_normalize(root + "/" + *rel), root),
                 "an accepted path stays inside the skill folder");
    }
    if (auto bytes = updates::decode_skill_content("fz", file)) {
      fuzz::must(bytes->size() <= updates::kMaxSkillFileBytes, "decoded content keeps its limit");
      if (file.encoding == "base64") fuzz::must(base64::encode(*bytes) == file.content, "base64 is canonical");
    }
  }

  if (bundle->files.size() <= kInstallFiles) {
    if (auto held = platform::ConfinedDir::open(skills, platform::LinkRule::None)) {
      (void)updates::install_skill(updates::SkillsFolder{std::move(*held), skills}, "fz", *bundle);
    }
    for (const auto& e : fs::directory_iterator(skills)) {
      const std::string name = e.path().filename().string();
      fuzz::must(name == "fz" || name == ".tmp-fz", "an install writes only its own folders");
    }
    std::ifstream sentinel(base / "sentinel");
    std::string text;
    sentinel >> text;
    fuzz::must(text == "outside" && std::distance(fs::directory_iterator(base), fs::directory_iterator()) == 2,
               "nothing outside the skills folder changed");
    std::error_code ec;
    fs::remove_all(skills / "fz", ec);
    fs::remove_all(skills / ".tmp-fz", ec);
  }
  return 0;
}
