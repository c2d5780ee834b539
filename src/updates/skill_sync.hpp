#pragma once
// Skill synchronisation: the cloud skills brought into the local skills
// folder. One run fetches the index, hashes every local skill folder,
// installs each missing or differing skill through ".tmp-<name>" with a
// tree-hash check, marks it with ".vt-skill.json", and removes the marked
// folders the index no longer lists. The folders are the whole state. The
// index is bounded (names and bytes) and so is a whole run's time.
//
// Every write, replacement and removal works beneath the skills folder as
// its owner handed it out (held open), never by a path text: a folder
// swapped for a link while a run works is refused, not followed, so nothing
// lands or goes outside. Removals never follow links: a link inside a
// removed folder, or a skill folder that is itself a link, goes as a link;
// what it points to stays. The scan of the local skills reads by path and
// follows links to folders, detecting cycles (a folder already on the
// current chain, by device and inode), which fail that folder's hash; only
// regular files are read.
//
// Thread rules: the file work runs inline in the calling task and blocks
// it; a run assumes no other run works on the same folder meanwhile (the
// command keeps runs apart). Failures are values; nothing here logs.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/updates/skill_bundle.hpp"

namespace vt::updates {

// The bookkeeping file at the top of a cloud-installed skill folder.
inline constexpr std::string_view kSkillBookkeepingFile = ".vt-skill.json";
// Prefix of the folder a skill is assembled in (outside the name rule).
inline constexpr std::string_view kSkillTempPrefix = ".tmp-";

// data_root()/runtime/zph-home/skills, whatever the exec data folder is.
std::filesystem::path skills_dir();
// The same beneath the data root.
inline constexpr std::string_view kSkillsFolder = "runtime/zph-home/skills";

// The skills folder held open, and its path for the texts that name it.
struct SkillsFolder {
  platform::ConfinedDir dir;
  std::filesystem::path path;
};

struct SkillSyncReport {
  bool ok = false;
  std::string version;
  std::size_t count = 0;
  std::vector<std::string> fetched;
  std::vector<std::string> skipped;
  std::vector<std::string> pruned;
  std::string error;  // every recorded failure, joined by "; "

  // Keys in byte order: count, error, fetched, ok, pruned, skipped, version.
  json::Json to_json() const;
};

// A whole run's time, from the index request to the last install: a peer
// that answers each request just inside its own limit must not hold the
// skills (and the command's turn) for hours.
inline constexpr std::chrono::minutes kSkillSyncBudget{10};

struct SkillSyncLimits {
  const Clock* clock = &SystemClock::instance();
  Duration budget = kSkillSyncBudget;
  // Each request's own limit; the run's time left cuts it shorter.
  Duration fetch_timeout = kSkillFetchTimeout;
};

// The whole run; always gives a report (ok false after any failure). Once
// the budget is spent no further skill is requested: "技能同步超出时限（{}
// 秒），余下 {n} 个技能未下发" is recorded; the pruning still runs.
// The folder is made by its owner before the run.
boost::asio::awaitable<SkillSyncReport> sync_skills(SkillSyncConfig cfg, SkillsFolder folder,
                                                    SkillSyncLimits limits = {});

// Name -> tree hash of every folder entry (links followed) with a valid
// name whose tree hashes; anything else is passed over.
std::map<std::string, std::string> scan_local_skills(const std::filesystem::path& dir);

// Assembles `bundle` in ".tmp-<name>", checks its hash, writes the
// bookkeeping file and replaces the skill folder (old one removed, the
// temporary one renamed in its place, both beneath `folder`). The
// temporary folder is written through its own descriptor and hashed there.
// The failure text says which step stopped it; whatever stopped it, the
// temporary folder goes.
[[nodiscard]] Status install_skill(const SkillsFolder& folder, std::string_view name, const RemoteBundle& bundle);

// Removes each candidate whose ".vt-skill.json" is a regular file; gives the
// removed names. Failed removals are left out silently.
std::vector<std::string> prune_skills(const SkillsFolder& folder, const std::vector<std::string>& names);

// Sorted relative paths, each fed as "path\n<hex sha256 of its bytes>\n"
// into one SHA-256; the top-level bookkeeping file is left out. A path that
// is no folder hashes like an empty folder.
[[nodiscard]] Result<std::string> hash_skill_tree(const std::filesystem::path& folder);

// (relative path with "/" separators, full path) of every regular file
// under `folder`, relative to `root`.
using SkillFileList = std::vector<std::pair<std::string, std::filesystem::path>>;
[[nodiscard]] Status collect_skill_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                         SkillFileList& list);

// The bookkeeping file's text: pretty-printed, two spaces, no final line feed.
std::string skill_bookkeeping_text(std::string_view name, std::string_view sha256);

}  // namespace vt::updates
