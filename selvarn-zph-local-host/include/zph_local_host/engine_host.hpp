#pragma once
// The local agent engine: its start from a complete configuration, the one
// slot that records the running engine, the lines written to its standard
// input, and the relays that turn its output lines into client-log lines
// and page events.
//
// The engine runs under a reaper of its own (platform/linux/process_slot.hpp),
// in its own session and process group (its pid is its group id), with the
// parent-death signal, and is put into the shell job through
// HostCallbacks::attach_to_job. A stop ends the engine's whole tree, so its
// tool children never outlive it.
//
// Thread rules: every function may be called from any thread. An
// EngineSlot has one lock, held by a stop for the whole stop (the grace and
// the kill included), by send_line for its bounded write, and for a moment
// by the other uses; nothing waits for the user or for the main thread while
// holding it. Starts through one slot are serialised by its start lock.
// The relays and the exit notifier run on plain threads of their own and
// never take the slot's lock except to drop the record of an engine that
// has ended.
//
// Secrets: the configuration and the engine's environment are never logged
// nor put into an error text; the engine's output lines are logged with the
// start's keys masked (events to the pages carry them unchanged).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "runtime/error.hpp"
#include "zph_local_host/approval.hpp"
#include "zph_local_host/host_callbacks.hpp"

namespace vt::host {

// Log target of the host module.
inline constexpr std::string_view kHostLogTarget = "selvarn_zph_local_host::host";

// The one profile the engine is started with.
inline constexpr std::string_view kEngineProfile = "sdk";

// What the engine reads as its request to end: a fixed text, 60 bytes.
inline constexpr std::string_view kShutdownLine =
    "{\"jsonrpc\":\"2.0\",\"id\":9999,\"method\":\"shutdown\",\"params\":{}}\n";

inline constexpr std::string_view kEngineOutEvent = "zph-local-event";
inline constexpr std::string_view kEngineErrEvent = "zph-local-stderr";
inline constexpr std::string_view kEngineExitEvent = "zph-local-exit";

// What a logged output line shows in place of a masked value.
inline constexpr std::string_view kMaskedValue = "***";

struct EngineTimings {
  // Between the shutdown line and the kill: the engine may end by itself.
  std::chrono::milliseconds stop_grace{400};
  // A write to an engine that reads nothing gives up after this, so no
  // stop, start or exit ever hangs on a full pipe.
  std::chrono::milliseconds stdin_write_limit{2000};
  // The exit event follows every successful start after this delay.
  std::chrono::milliseconds exit_event_delay{300};
  // How long a stop waits for the killed tree; a process stuck in the
  // kernel is not waited for without end.
  std::chrono::milliseconds tree_end_limit{10000};
};

// The record of the running engine.
struct EngineProcess {
  platform::Child child;  // its three pipes taken out
  std::filesystem::path workspace;
  platform::UniqueFd stdin_pipe;  // the write end of its standard input
};

class EngineSlot {
 public:
  explicit EngineSlot(EngineTimings timings = {});
  ~EngineSlot();
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // The process-wide slot, created on first use and never torn down: an
  // engine still recorded at exit ends with the shell job.
  static EngineSlot& global();

  const EngineTimings& timings() const;

  // Records `engine` as the running one and returns the number of this
  // start (1, 2, ... per slot). A record still held is released, which ends
  // its tree; the start lock keeps that from happening to a running engine.
  std::uint64_t install(EngineProcess engine);

  // Takes the record out; writes the shutdown line (bounded), waits the
  // grace, ends the engine's tree and waits for it, releases the record.
  // True when an engine was held.
  bool stop();

  // The line with its trailing white space removed and one line feed
  // appended, written whole within the write limit. Errors: "本地 zph 未启动",
  // "写 zph stdin 失败: {}" (the system's error; a write that makes no
  // progress within the limit reports ETIMEDOUT). A line cut part-way by the
  // limit leaves the engine's input unusable: every later send of this
  // engine fails with a text that says so, and its stop sends no shutdown
  // line; the next start begins clean.
  [[nodiscard]] Status send_line(std::string_view line);

  // {"pid", "profile", "running": true, "workspace"}, or {"running": false}.
  [[nodiscard]] nlohmann::json status() const;

  // For the approval poller: whether the slot still holds the engine of
  // start `generation`, and that engine's process group id.
  [[nodiscard]] bool holds(std::uint64_t generation) const;
  [[nodiscard]] std::optional<int> process_group(std::uint64_t generation) const;
  // process_group for a poller that may outlive the slot: once the slot is
  // gone it answers none.
  [[nodiscard]] std::function<std::optional<int>()> process_group_watch(std::uint64_t generation) const;

  // Starts the exit notifier of start `generation` on a thread of its own:
  // after the exit-event delay it emits zph-local-exit {"code": 0} (once,
  // whether or not the engine still runs), then waits for `process` to end
  // and drops the record of that start if the slot still holds it, so an
  // engine that died by itself is no longer reported. The thread never
  // keeps the slot alive.
  void notify_exit(std::uint64_t generation, platform::ProcessHandle process,
                   std::shared_ptr<const HostCallbacks> callbacks);

  // Held by host_start from its first step to its last.
  [[nodiscard]] std::unique_lock<std::mutex> lock_start();

 private:
  struct State;
  static std::optional<int> group_of(State& s, std::uint64_t generation);
  std::shared_ptr<State> state_;
};

// The slot's operations on the process-wide slot.
bool stop_engine();
[[nodiscard]] Status send_line(std::string_view line);

// ----- Output relays --------------------------------------------------------

enum class EngineStream { Out, Err };

// Masks every occurrence of the given values (empty ones ignored) in a
// line, longest first, so a value holding another is masked whole.
class LineMask {
 public:
  LineMask() = default;
  explicit LineMask(std::vector<std::string> secrets);
  [[nodiscard]] std::string apply(std::string_view line) const;

 private:
  std::vector<std::string> secrets_;
};

// Lines (or pieces of a longer line) a relay has emitted that the pages
// have not yet taken, at most: with the reader's 4 MiB pieces that keeps
// some 16 MiB of output in flight, and a few in flight keep a page that
// keeps up from waiting on the engine.
inline constexpr std::size_t kMaxUntakenEnginePieces = 4;

// One relay: reads `pipe` through an 8192-byte buffer, splits at LF only
// (one CR before it dropped), drops blank lines, and for every other line
// calls log ("out"/"err", masked) and emit (zph-local-event /
// zph-local-stderr, the line unchanged as a JSON string). While
// kMaxUntakenEnginePieces emitted lines are not yet taken by the pages it
// reads nothing more, so an engine that writes faster than the pages take
// blocks on its full pipe; nothing is dropped. Ends at the end of the
// stream, on a read error, or at the first line that is not valid UTF-8
// (nothing of it or after it is relayed); closes `pipe` on the way out.
void relay_engine_output(EngineStream stream, platform::UniqueFd pipe, std::shared_ptr<const HostCallbacks> callbacks,
                         std::shared_ptr<const LineMask> mask);

// ----- Start ---------------------------------------------------------------

struct HostStartConfig {
  std::filesystem::path sidecar_dir;
  std::filesystem::path data_dir;   // the engine data folder
  std::filesystem::path workspace;  // the engine's working folder
  std::string version;              // of the profile and the module store
  std::string provider;             // echoed in the reply only
  std::string model;                // echoed in the reply only
  std::string base_url;
  std::string api_key;
  std::string mcp_url;
  std::string mcp_key;
  std::string search_base_url;
  std::vector<std::pair<std::string, std::string>> extra_env;  // set in list order
  std::vector<std::filesystem::path> path_prefixes;            // put in front of PATH, in order
  std::vector<std::filesystem::path> skill_dirs;               // for the runtime patch file
  // Further values masked in the logged output lines (the exec host's
  // token); the trimmed api_key and mcp_key are always masked.
  std::vector<std::string> log_masks;
  // The HTTP client of this start's approval poller (none: the poller logs
  // that it has none and ends), the clock that paces it and the runtime it
  // runs on (the process-wide ones when not given).
  std::shared_ptr<ApprovalHttp> approval_http;
  Clock* approval_clock = nullptr;
  Runtime* approval_runtime = nullptr;
};

// <sidecar>/zph/bin/zephara-sdk-runtime-linux-x64
[[nodiscard]] std::filesystem::path engine_executable(const std::filesystem::path& sidecar_dir);

// The 16 template files a start requires, relative to <sidecar>/zph/profiles.
[[nodiscard]] const std::vector<std::string_view>& required_template_files();

// The engine's PATH: each prefix followed by ":", then the client's PATH
// when it is set and valid UTF-8. Without a client PATH the last ":" is left
// out: an empty entry would search the working folder.
[[nodiscard]] std::string engine_path_value(const std::vector<std::filesystem::path>& prefixes,
                                            const std::optional<std::string>& client_path);

// The engine's environment: `base` (the client's own) with ZPH_HOME,
// ZPH_CWD, ZPH_PERMISSION_MODE, NO_PROXY, no_proxy, the five optional
// settings (trimmed; unset when blank), extra_env and PATH set on top, a
// later setting of a name replacing an earlier one in place.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> engine_environment(
    const HostStartConfig& config, const std::filesystem::path& engine_home,
    std::vector<std::pair<std::string, std::string>> base);

// Checks the sidecar, prepares the folders, deploys the profile and its
// AGENTS.md, rotates the module store, writes the runtime patch file, stops
// the running engine, spawns the new one and records it in `slot`. The
// start reply {"config", "model", "ok", "pid", "profile", "provider",
// "workspace", "zph", "zph_home"} or one ready-to-show error text. Blocks
// (the stop of a running engine alone takes its grace); starts through one
// slot run one at a time.
[[nodiscard]] Result<nlohmann::json> host_start(HostStartConfig config, std::shared_ptr<const HostCallbacks> callbacks,
                                                EngineSlot& slot = EngineSlot::global());

}  // namespace vt::host
