#pragma once
// The application's side of an engine start: the page's settings, the
// client's folders, the one-time copy from the legacy data location, and
// the configuration handed to the engine host.
//
// Thread rules: any thread but the main one; a start blocks for as long as
// the engine host needs (a running engine's stop takes its grace).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"
#include "src/workspace/sidecar.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::app {

inline constexpr std::string_view kEngineProfileVersion = "0.2.11";
inline constexpr std::string_view kLegacyRuntimeFolder = "veltrano-exec";

// The page's settings of one start; every field a text.
struct ZphLocalConfig {
  std::string workspace;
  std::string provider = "deepseek-official";
  std::string model = "deepseek-v4-flash";
  std::string base_url;
  std::string api_key;
  std::string mcp_url;
  std::string mcp_key;
  std::string search_base_url;
};

// Reads "cfg": an object by field name (other keys ignored) or an array in
// field order (at most 8), missing fields defaulted, every given one a
// string. The rejection names the argument, the command, the field and the
// type it got, never a value.
[[nodiscard]] Result<ZphLocalConfig> read_zph_local_config(const Args& args);

// <data root>/runtime
[[nodiscard]] std::filesystem::path engine_data_dir();

// Copies "cordis.client.yml", "zph-sessions" and "exec_host.token" from the
// legacy folder in the roaming application data into the engine data
// folder where they are missing (the token keeps mode 0600), and logs what
// it copied. Never fails; the legacy folder is never changed.
void migrate_legacy_runtime();

// The start: sidecar, data folders, migration, workspace, skill folders and
// PATH prefixes, then host_start with the shared AppHostCallbacks. The
// start reply or its error text, unchanged.
[[nodiscard]] Result<json::Json> start_engine_host(shell::AppHandle app, ZphLocalConfig cfg);
// The same with the caller's sidecar and slot.
[[nodiscard]] Result<json::Json> start_engine_host_in(shell::AppHandle app, ZphLocalConfig cfg,
                                                      const std::optional<SidecarPaths>& sidecar,
                                                      host::EngineSlot& slot);

}  // namespace vt::app
