#pragma once
// The control plane's exec.run: one allow-listed program, by name only, in
// a working folder of the page's workspace (or one the user allowed), in a
// sandbox job of its own with the rules' limits and a time limit.
//
// What runs is decided by the client alone: the built-in runtimes of the
// sidecar folder for python and node, and every other name looked up over
// the absolute entries of the client's PATH (never the workspace or the
// working folder, where the control plane can write). The child gets the
// client's environment without any VT_ name, so no secret of the client
// (the exec host's token among them) reaches it.
//
// Thread rules: runs in the request's task on the async runtime; the grant
// question, the input, the output and the exit are awaited there, and the
// short blocking steps (job, spawn, ending the run) go to the runtime's
// blocking pool, so no worker is held for the run's duration.
// The process must ignore SIGPIPE (the client does at start-up): a program
// that closes its input early turns the input write into an error value.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/error.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "src/client/sandbox_rules.hpp"
#include "src/workspace/grant_gate.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::workspace {

inline constexpr std::string_view kExecOpsTarget = "quillon_client_lib::exec_ops";

// The names accepted, compared with the ASCII-lower-cased program, in the
// order the refusal text lists them.
inline constexpr std::array<std::string_view, 18> kExecAllowlist = {
    "python",     "python3",        "py",   "node", "node.exe", "bash", "sh", "cmd",  "cmd.exe",
    "powershell", "powershell.exe", "pwsh", "echo", "cat",      "dir",  "ls", "type", "rpa"};

// Each stream's text is cut at this many bytes; the marker follows a cut.
inline constexpr std::size_t kOutputCap = 262144;
inline constexpr std::string_view kTruncatedMarker = "\n...[输出已截断]";
// Bytes kept of each stream: the cap and enough beyond it to tell a
// character the cut splits from an invalid one.
inline constexpr std::size_t kOutputKeep = kOutputCap + 4;

// Seconds: a JSON integer of zero or more, 0 raised to 1 and capped at 600;
// anything else (absent, negative, a fraction, a string) 60.
inline constexpr std::uint64_t kDefaultTimeoutSecs = 60;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;
[[nodiscard]] std::uint64_t effective_timeout(const json::Json& params);

// The checks of the program text, in order: missing or blank, white space
// anywhere (Unicode), "/" or "\", not allow-listed. The error is the
// request's text.
[[nodiscard]] Status check_program(const json::Json& params);

struct ResolvedProgram {
  std::string executable;  // a path, or a bare name for the PATH search
  std::vector<std::string> args;
  bool operator==(const ResolvedProgram&) const = default;
};

// What `program` (as received) starts: python, python3, python.exe and py
// the sidecar's python, node and node.exe the sidecar's node (each only
// when that file exists and is no folder), rpa the sidecar's node with the
// automation script first (Warn and bare "node" when a sidecar lacks
// either); every other name in the allow-list's own spelling (ASCII lower
// case). Sidecar paths come back absolute.
[[nodiscard]] ResolvedProgram resolve_program(std::string_view program, std::vector<std::string> args,
                                              const std::optional<SidecarPaths>& sidecar);

// `name` in the first absolute entry of `path_var` (":"-separated; empty and
// relative entries skipped) that holds an executable file of that name;
// an entry or a file whose canonical form lies in one of the canonical
// folders `never` is passed over.
[[nodiscard]] std::optional<std::string> find_on_path(std::string_view name, std::string_view path_var,
                                                      const std::vector<std::string>& never = {});

// The client's environment without the names that begin with "VT_".
[[nodiscard]] std::vector<std::pair<std::string, std::string>> exec_child_env();

struct CappedOutput {
  std::string text;
  bool truncated = false;
};
// `head` is the stream's beginning (at least kOutputKeep bytes of it when it
// is longer), `total` its whole length. The first kOutputCap bytes, less a
// character the cut splits, invalid sequences as U+FFFD, the marker after a
// cut.
[[nodiscard]] CappedOutput cap_output(std::string_view head, std::uint64_t total);
[[nodiscard]] inline CappedOutput cap_output(std::string_view all) { return cap_output(all, all.size()); }

// What a run takes from the process-wide cells; tests pass their own.
struct ExecEnvironment {
  const std::optional<SidecarPaths>* sidecar = nullptr;  // null: sidecar_paths()
  const client::SandboxRules* rules = nullptr;           // null: sandbox_rules()
  // Subreaper: the job's fallback form, whatever the system allows.
  platform::TreeForm form = platform::TreeForm::Sealed;
  Runtime* runtime = &Runtime::global();  // its blocking pool, and where the run is released
  client::PageRoots* roots = nullptr;     // null: the process-wide page roots
};

// {"cwd", "exit_code", "stderr", "stdout", "truncated"} or the error text.
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> exec_run(json::Json params, GrantGate gate);
[[nodiscard]] boost::asio::awaitable<Result<json::Json>> exec_run(json::Json params, GrantGate gate,
                                                                  ExecEnvironment env);

}  // namespace vt::workspace
