#pragma once
// The exec host: the sidecar's python running launch_exec_host.py, started
// once at launch with a fresh private token (environment VT_EXEC_TOKEN and
// the 0600 file "exec_host.token" in the exec data folder), held in the
// shell job so it cannot outlive the client, and ended with its whole tree
// on exit or repair.
//
// Thread rules: any thread. start and stop may overlap; the recorded host
// is exchanged atomically, and a stop ends only the tree of the host it
// took, never a process id that may have been reused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::workspace {

inline constexpr std::string_view kExecTokenVar = "VT_EXEC_TOKEN";
inline constexpr std::string_view kExecHostTokenFile = "exec_host.token";
inline constexpr std::size_t kExecHostTokenChars = 48;
// What "--parent-pid" says where the host has a PID namespace of its own:
// its parent there, the reaper that lives exactly as long as the client
// holds the host (the client itself is not visible from inside). Outside
// that form it is the client's own number.
inline constexpr std::string_view kHostParentInNamespace = "1";

// A fresh token: kExecHostTokenChars lower-case hex digits from the kernel's
// random source, or the system's error text.
[[nodiscard]] Result<std::string> make_exec_host_token();

// The new host's process id (its number for the client, whatever form
// holds it: what stops, diagnostics and the log name), or "sidecar 未初始化", "创建数据目录失败: {}",
// "启动失败: {}". Returns once the process exists.
//
// The exec data folder is created (0700, with its parents), the token file
// written 0600 by an atomic replace, and the host started by the spawner
// with the client's environment plus VT_EXEC_TOKEN (the client's own
// environment never holds it) and the client's standard streams, then put
// into the shell job. The log names the token file, never the token.
[[nodiscard]] Result<std::uint32_t> start_exec_host();
// The same with a sidecar of the caller's (none: "sidecar 未初始化").
[[nodiscard]] Result<std::uint32_t> start_exec_host_with(const std::optional<SidecarPaths>& sidecar);
// start_exec_host_with with its failure logged.
void try_start_exec_host(const std::optional<SidecarPaths>& sidecar);
// Ends the recorded host's tree; its process id, or 0 when none was
// recorded. Returns once the tree has ended.
std::uint32_t stop_exec_host();
// The token in the exec data folder's token file now (trimmed), for those
// that must mask it; none when there is no readable, non-empty file.
[[nodiscard]] std::optional<std::string> current_exec_host_token();

// The process id of the host started last (0: none, or stopped).
[[nodiscard]] std::uint32_t exec_host_pid();

}  // namespace vt::workspace
