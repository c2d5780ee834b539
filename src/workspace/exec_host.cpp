#include "src/workspace/exec_host.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/small_file.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/proc_job.hpp"

namespace vt::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenBytes = kExecHostTokenChars / 2;

// The host started last, and the hosts a later start replaced without a
// stop: those keep running (the shell job ends them with the client), so
// their Child must never be dropped, which would end them.
struct HostSlot {
  std::atomic<std::uint32_t> pid{0};
  std::mutex mu;
  std::optional<platform::Child> current;
  std::vector<platform::Child> superseded;
};

HostSlot& host_slot() {
  // Left in place at exit: what it holds ends with the client's job, not in
  // a static destructor.
  static HostSlot* slot = std::make_unique<HostSlot>().release();
  return *slot;
}

// Overwrites a secret before its memory goes back.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// How long a stop waits for the host's tree; a process stuck in the kernel
// is not waited for without end.
constexpr std::chrono::seconds kStopWait{10};

}  // namespace

Result<std::string> make_exec_host_token() {
  std::array<std::byte, kTokenBytes> raw{};
  if (auto r = platform::fill_random(raw); !r) return fail(r.error().text());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(kExecHostTokenChars);
  for (std::byte b : raw) {
    const auto v = static_cast<unsigned>(b);
    token += kHex[v >> 4];
    token += kHex[v & 0xF];
  }
  raw.fill(std::byte{0});
  return token;
}

Result<std::uint32_t> start_exec_host() { return start_exec_host_with(sidecar_paths()); }

Result<std::uint32_t> start_exec_host_with(const std::optional<SidecarPaths>& sidecar) {
  if (!sidecar) return fail("sidecar 未初始化");
  const fs::path data = exec_data_dir();
  // Held as the data folder holds its folders: a link planted at the
  // runtime folder's name is refused, and the token never lands where it points.
  auto held = client::DataDir::open(data, true);
  if (!held) {
    const SysError& e = held.error();
    return fail(
        fmt::format("创建数据目录失败: {}", e.err == ELOOP ? client::data_folder_refusal(data, "", e) : e.text()));
  }
  // A folder made earlier, or by someone else, may be wider than the token
  // it holds should be.
  (void)platform::restrict_dir(data);

  std::error_code ec;
  fs::path python = fs::absolute(sidecar->python_exe, ec);
  if (ec) python = sidecar->python_exe;
  platform::SpawnSpec launch;
  launch.program = python.string();
  // Held as a program run is, as the first process's child in a PID
  // namespace of its own where one can be made: nothing it starts can
  // break that reaper and outlive the client. The host cannot see the
  // client's number from there; its parent, the reaper that lives as long
  // as the client holds the host, is 1 to it.
  launch.form = platform::TreeForm::Sealed;
  const bool own_namespace = platform::available_tree_form() == platform::TreeForm::Sealed;
  launch.args = {sidecar->launcher_script.string(), "--data-dir", data.string(), "--parent-pid",
                 own_namespace ? std::string(kHostParentInNamespace) : std::to_string(::getpid())};
  launch.stdin_mode = platform::Stdio::Inherit;
  launch.stdout_mode = platform::Stdio::Inherit;
  launch.stderr_mode = platform::Stdio::Inherit;

  auto token = make_exec_host_token();
  if (!token) return fail(fmt::format("启动失败: {}", token.error()));
  launch.env = platform::env_snapshot();
  std::erase_if(launch.env, [](const auto& kv) { return kv.first == kExecTokenVar; });
  launch.env.emplace_back(std::string(kExecTokenVar), *token);

  const fs::path token_file = data / kExecHostTokenFile;
  if (auto r = held->root().replace_file(kExecHostTokenFile, *token, platform::kOwnerOnlyFile); !r) {
    log::warn(client::target::lib, "[runtime] 写 exec_host.token 失败（宿主仍会启动）: {}", r.error().text());
  } else {
    log::info(client::target::lib, "[runtime] 已注入执行宿主访问令牌（本机排障可读：{}）", token_file.string());
  }

  auto child = platform::spawn(launch);
  wipe(*token);
  wipe(launch.env.back().second);
  if (!child) return fail(fmt::format("启动失败: {}", child.error().text()));
  assign_to_shell_job(*child);

  const auto pid = static_cast<std::uint32_t>(child->pid());
  HostSlot& slot = host_slot();
  {
    std::lock_guard lk(slot.mu);
    if (slot.current) slot.superseded.push_back(std::move(*slot.current));
    slot.current = std::move(*child);
    slot.pid.exchange(pid);
  }
  log::info(client::target::lib, "[runtime] 执行宿主已启动 pid={} data={}", pid, data.string());
  return pid;
}

void try_start_exec_host(const std::optional<SidecarPaths>& sidecar) {
  if (auto r = start_exec_host_with(sidecar); !r)
    log::warn(client::target::lib, "[runtime] 拉起执行宿主失败（将回退系统运行时）: {}", r.error());
}

std::uint32_t stop_exec_host() {
  HostSlot& slot = host_slot();
  std::optional<platform::Child> host;
  std::uint32_t old = 0;
  {
    std::lock_guard lk(slot.mu);
    old = slot.pid.exchange(0);
    host = std::exchange(slot.current, std::nullopt);
  }
  if (old == 0) return 0;
  // Only the tree of the host this run started, through its own reaper: a
  // host that ended by itself leaves a number that may belong to another
  // process by now.
  if (host && host->handle()) {
    (void)host->handle().end_tree(kStopWait);
    (void)host->wait_for(kStopWait);
  }
  log::info(client::target::lib, "[runtime] 已停止执行宿主 pid={}", old);
  return old;
}

std::uint32_t exec_host_pid() { return host_slot().pid.load(); }

std::optional<std::string> current_exec_host_token() {
  // A token file is 48 characters; anything far larger is not one.
  constexpr std::size_t kMaxTokenFileBytes = 4096;
  // Read beneath the runtime folder as it was written, never through a link at its name.
  auto held = client::DataDir::open(exec_data_dir(), false);
  auto bytes = held ? held->root().read_file(kExecHostTokenFile, kMaxTokenFileBytes) : std::unexpected(held.error());
  if (!bytes) return std::nullopt;
  std::string token(text::trim(*bytes));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace vt::workspace
