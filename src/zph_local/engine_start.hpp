#pragma once
// The application's side of an engine start: the page's settings, the
// client's folders, the one-time copy from the legacy data location, and
// the configuration handed to the engine host.
//
// Thread rules: any thread but the main one; a start blocks for as long as
// the engine host needs (a running engine's stop takes its grace).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "shell/core/app.hpp"
#include "src/client/command_call.hpp"
#include "src/workspace/grant_gate.hpp"
#include "src/workspace/sidecar.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::zph_local {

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
[[nodiscard]] Result<ZphLocalConfig> read_zph_local_config(const client::Args& args);

// <data root>/runtime
[[nodiscard]] std::filesystem::path engine_data_dir();

// Copies "cordis.client.yml", "zph-sessions" and "exec_host.token" from the
// legacy folder in the roaming application data into the engine data
// folder where they are missing (the token keeps mode 0600), and logs what
// it copied. Never fails; the legacy folder is never changed.
void migrate_legacy_runtime();

// The engine's workspace as judged before anything is made: a canonical
// absolute path, or none for the default folder (zph-work in the engine
// data folder).
struct EngineWorkspace {
  std::optional<std::string> path;
};

// The page's `workspace` field judged as workspace.set judges a root: blank
// is the default; a relative text is taken once, against the profile
// folder; the canonical form (the real path of the part that exists, the
// rest on the text) inside <profile>/veltrano passes; anywhere else the
// user is asked about that folder itself as a write grant, existing or
// not ("/", the profile folder and system folders are refused unasked),
// and the flow's refusal text ends the start. Nothing is created here.
[[nodiscard]] boost::asio::awaitable<Result<EngineWorkspace>> settle_engine_workspace(workspace::GrantGate gate,
                                                                                      std::string field);

// The start: sidecar, data folders, migration, workspace, skill folders and
// PATH prefixes, then host_start with the shared AppHostCallbacks. The
// start reply or its error text, unchanged. A judged workspace is created
// with its missing parents beneath the part that existed when it was
// judged, following no link; a folder that then resolves elsewhere fails
// the start.
[[nodiscard]] Result<json::Json> start_engine_host(shell::AppHandle app, ZphLocalConfig cfg, EngineWorkspace ws);
// The same with the caller's sidecar and slot.
[[nodiscard]] Result<json::Json> start_engine_host_in(shell::AppHandle app, ZphLocalConfig cfg, EngineWorkspace ws,
                                                      const std::optional<workspace::SidecarPaths>& sidecar,
                                                      host::EngineSlot& slot);

}  // namespace vt::zph_local
