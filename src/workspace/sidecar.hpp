#pragma once
// The sidecar folder shipped with the client (python and node runtimes, the
// exec-host launcher, the automation script, later the local engine), found
// once per run and kept in a process-wide cell; and the exec data folder
// that the exec host, the sandbox rules and the update commands share.
//
// Layout on Linux:
//   <dir>/python/bin/python3      the python runtime
//   <dir>/node/bin/node           the node runtime (may be missing)
//   <dir>/launch_exec_host.py     the exec-host launcher
//   <dir>/rpa/rpa_client.mjs      the automation client
//   <dir>/zph/bin/zephara-sdk-runtime-linux-x64   the local engine
// A folder counts as a sidecar when the python runtime and the launcher are
// regular files (links followed).
//
// Thread rules: any thread. The cell is filled once (the first filler wins,
// concurrent readers wait) and read without a lock afterwards. Probing only
// reads the file system and the environment; every error counts as "not
// found".
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/once_cell.hpp"

namespace vt::workspace {

struct SidecarPaths {
  std::filesystem::path dir;
  std::filesystem::path python_exe;       // <dir>/python/bin/python3
  std::filesystem::path node_exe;         // <dir>/node/bin/node, computed only
  std::filesystem::path launcher_script;  // <dir>/launch_exec_host.py

  // <dir>/rpa/rpa_client.mjs, computed only.
  [[nodiscard]] std::filesystem::path rpa_script() const;
  bool operator==(const SidecarPaths&) const = default;
};

// The paths of the folder `dir` as the layout gives them (nothing checked).
[[nodiscard]] SidecarPaths sidecar_paths_in(const std::filesystem::path& dir);

// The environment variable that names the source tree in development runs;
// its "resources/sidecar" is a candidate.
inline constexpr const char* kDevSourceDirVar = "VT_DEV_SOURCE_DIR";

// Candidates from `base`: base/resources/sidecar, base/sidecar, base, then
// <dev source>/resources/sidecar. The first that qualifies, or none.
[[nodiscard]] std::optional<SidecarPaths> probe_sidecar_dir(const std::optional<std::filesystem::path>& base);
// probe_sidecar_dir of the executable's folder, then of the dev source folder.
[[nodiscard]] std::optional<SidecarPaths> locate_sidecar();

using SidecarCell = OnceCell<std::optional<SidecarPaths>>;
SidecarCell& sidecar_paths_cell();

// Setup's step: fills the cell (when empty) from the resource folder, else
// with locate_sidecar(), then logs the outcome: Info "[runtime] 已定位
// sidecar: {}" or Warn "[runtime] 未找到 sidecar（将回退系统运行时）。
// resource_dir={}". Returns the settled value.
const std::optional<SidecarPaths>& init_sidecar_paths(const std::optional<std::filesystem::path>& resource_dir,
                                                      SidecarCell& cell = sidecar_paths_cell());

// The settled sidecar; an empty cell is first filled with locate_sidecar().
[[nodiscard]] const std::optional<SidecarPaths>& sidecar_paths(SidecarCell& cell = sidecar_paths_cell());

// VT_EXEC_DATA_DIR when set, valid UTF-8 and not blank (taken untrimmed),
// else <data root>/runtime. Creates nothing.
[[nodiscard]] std::filesystem::path exec_data_dir();
// <exec data>/updates. Creates nothing.
[[nodiscard]] std::filesystem::path updates_dir();

}  // namespace vt::workspace
