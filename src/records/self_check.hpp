#pragma once
// The self-check behind the `diagnose` command and the repair actions
// behind `repair`: what the start page's self-check and repair view shows
// and fixes.
//
// Both work on what they are handed (the folders, the exec host's state and
// how to restart it, the clock), so the application wires the real ones and
// tests their own. The self-check only reads; it never writes, deletes or
// logs, and never fails.
//
// Thread rules: any thread; both block on the file system (and repair on
// the exec host's stop and its pause) for as long as they take.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/confined_dir.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "src/records/format_size.hpp"

namespace vt::records {

// Adds the sizes of the entries below `folder` to `total` (saturating),
// down to six levels below it, each entry described itself: links are
// never followed and no file is opened.
void dir_size_bytes(const platform::ConfinedDir& folder, std::uint64_t& total, std::uint32_t depth = 0);

struct SelfCheckFacts {
  std::filesystem::path exec_data_dir;
  std::optional<std::filesystem::path> sidecar_dir;  // none: not located
  std::uint32_t exec_host_pid = 0;
  std::filesystem::path config_path;
  std::uint64_t now_unix = 0;
};

// {"actions": [...the four...], "report": {...}, "success": true}.
[[nodiscard]] json::Json diagnose(const SelfCheckFacts& facts);

struct RepairDeps {
  std::filesystem::path exec_data_dir;
  std::filesystem::path config_path;
  std::function<std::uint32_t()> stop_exec_host;
  std::function<Result<std::uint32_t>()> start_exec_host;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::uint64_t()> now_unix;
};

// The pause after stopping a running exec host before starting it again.
inline constexpr std::chrono::milliseconds kExecHostRestartPause{600};
// Folders the cache clean-up lists at most.
inline constexpr std::size_t kCacheWalkLimit = 5000;

// {"results": [{"action", "message", "needs_restart", "ok"}...], "success": true};
// one "[repair]" Info record per requested id.
[[nodiscard]] json::Json repair(const std::vector<std::string>& actions, const RepairDeps& deps);

}  // namespace vt::records
