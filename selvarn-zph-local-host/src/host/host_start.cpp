// The engine's start: checks, folders, profile, patch file, process.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/env.hpp"
#include "platform/small_file.hpp"
#include "platform/socket_owner.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "selvarn-zph-local-host/src/host/pipe_io.hpp"
#include "zph_local_host/deploy.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::host {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

// The largest instructions file deployed.
constexpr std::size_t kMaxInstructionsCompareBytes = std::size_t{16} << 20;

using text::path_text;

// Exists and is a file, links followed; unreadable metadata counts as missing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Relative paths would be read against the engine's working folder.
fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

Status make_dirs(const fs::path& dir, std::string_view what) {
  if (auto r = platform::create_dirs(dir); !r) return fail(fmt::format("{}: {}", what, r.error().text()));
  return {};
}

void set_var(Env& env, std::string name, std::string value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(std::move(name), std::move(value));
}

// Copies AGENTS.md over the engine home's copy unless both read the same.
// The copy is replaced beneath the engine home held open (temporary file,
// then rename), so a link planted at its name is replaced, never written
// through.
Status deploy_instructions(const fs::path& source, const fs::path& home) {
  constexpr std::string_view kName = "AGENTS.md";
  if (!is_file(source)) return {};
  auto failed = [&](const SysError& e) { return fail(fmt::format("部署 {} 失败: {}", kName, e.text())); };
  auto want = platform::read_small_file(source.string(), kMaxInstructionsCompareBytes);
  if (!want) return failed(want.error());
  auto dir = platform::ConfinedDir::open(home);
  if (!dir) return failed(dir.error());
  auto have = dir->read_file(kName, kMaxInstructionsCompareBytes);
  if (have && *have == *want) return {};
  if (auto put = dir->replace_file(kName, *want); !put) return failed(put.error());
  return {};
}

// Overwrites the secrets of a spawned child's environment before the
// memory goes back.
void wipe(Env& env) {
  for (auto& [name, value] : env) {
    volatile char* p = value.data();
    for (std::size_t i = 0; i < value.size(); ++i) p[i] = 0;
    value.clear();
  }
}

// A plain detached thread; nothing thrown inside it may end the client.
template <class Body>
void detach_thread(Body body, std::string_view what) {
  auto guarded = [body = std::move(body), what]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log::warn(kHostLogTarget, "[zph] {}线程异常结束: {}", what, e.what());
    }
  };
  try {
    std::thread(std::move(guarded)).detach();
  } catch (const std::exception& e) {
    log::warn(kHostLogTarget, "[zph] 无法创建{}线程: {}", what, e.what());
  }
}

}  // namespace

fs::path engine_executable(const fs::path& sidecar_dir) {
  return sidecar_dir / "zph" / "bin" / "zephara-sdk-runtime-linux-x64";
}

const std::vector<std::string_view>& required_template_files() {
  static const std::vector<std::string_view> files = {
      "sdk/package.json",
      "sdk/cordis.yml",
      "sdk/cordis.patch.yml",
      "sdk/node_modules/vt-approval-bridge/package.json",
      "sdk/node_modules/vt-approval-bridge/index.js",
      "sdk/node_modules/vt-read-fence/package.json",
      "sdk/node_modules/vt-read-fence/index.js",
      "sdk/node_modules/vt-sandbox-fix/package.json",
      "sdk/node_modules/vt-sandbox-fix/index.js",
      "sdk/node_modules/vt-glob-enrich/package.json",
      "sdk/node_modules/vt-glob-enrich/index.js",
      "aclrunner/package.json",
      "aclrunner/cordis.yml",
      "aclrunner/cordis.patch.yml",
      "aclrunner/node_modules/vt-acl-runner-host/package.json",
      "aclrunner/node_modules/vt-acl-runner-host/index.js",
  };
  return files;
}

std::string engine_path_value(const std::vector<fs::path>& prefixes, const std::optional<std::string>& client_path) {
  std::string out;
  for (const fs::path& p : prefixes) {
    if (!out.empty()) out += ':';
    out += p.string();
  }
  if (client_path && text::valid_utf8(*client_path) && !client_path->empty()) {
    if (!prefixes.empty()) out += ':';
    out += *client_path;
  }
  return out;
}

Env engine_environment(const HostStartConfig& config, const fs::path& engine_home, Env base) {
  std::optional<std::string> client_path;
  for (const auto& [name, value] : base) {
    if (name == "PATH") client_path = value;
  }
  set_var(base, "ZPH_HOME", engine_home.string());
  set_var(base, "ZPH_CWD", config.workspace.string());
  set_var(base, "ZPH_PERMISSION_MODE", "workspace-write");
  set_var(base, "NO_PROXY", "127.0.0.1,localhost");
  set_var(base, "no_proxy", "127.0.0.1,localhost");
  const std::pair<const char*, const std::string*> optional_settings[] = {
      {"DEEPSEEK_BASE_URL", &config.base_url},
      {"DEEPSEEK_API_KEY", &config.api_key},
      {"VT_MCP_HTTP_URL", &config.mcp_url},
      {"VT_MCP_HTTP_KEY", &config.mcp_key},
      {"DEEPSEEK_SEARCH_BASE_URL", &config.search_base_url},
  };
  for (const auto& [name, value] : optional_settings) {
    const std::string_view trimmed = text::trim_unicode(*value);
    if (!trimmed.empty()) set_var(base, name, std::string(trimmed));
  }
  for (const auto& [name, value] : config.extra_env) set_var(base, name, value);
  set_var(base, "PATH", engine_path_value(config.path_prefixes, client_path));
  return base;
}

Result<nlohmann::json> host_start(HostStartConfig config, std::shared_ptr<const HostCallbacks> callbacks,
                                  EngineSlot& slot) {
  // Two quick starts never leave two engines recorded.
  auto start_lock = slot.lock_start();
  ignore_sigpipe();

  const fs::path exe = absolute_or_same(engine_executable(config.sidecar_dir));
  const fs::path templ = config.sidecar_dir / "zph" / "profiles";
  const fs::path home = config.data_dir / "zph-home";
  const fs::path profiles = home / "profiles";

  if (!is_file(exe)) return fail(fmt::format("sidecar 缺少 zph 引擎: {}", path_text(exe)));
  VT_TRY(make_dirs(config.data_dir, "创建数据目录失败"));
  VT_TRY(make_dirs(config.workspace, "创建工作目录失败"));
  VT_TRY(make_dirs(profiles, "创建 ZPH_HOME 失败"));
  for (std::string_view name : required_template_files()) {
    const fs::path file = templ / name;
    if (!is_file(file)) return fail(fmt::format("sidecar 缺少 profile 模板: {}", path_text(file)));
  }

  const std::size_t pruned = VT_TRY(deploy_profile(templ, profiles, config.version));
  VT_TRY(deploy_instructions(config.sidecar_dir / "zph" / "AGENTS.md", home));
  if (pruned > 0) callbacks->log("sys", fmt::format("[部署] 修剪上一版遗留的基线文件 {} 个（跨版本漂移防护）", pruned));
  if (auto rotated = rotate_module_store(profiles, config.version); !rotated) {
    log::warn(kHostLogTarget, "[部署] 引擎物化目录版本隔离跳过: {}", rotated.error());
  } else if (*rotated) {
    callbacks->log("sys", fmt::format("[部署] {}", **rotated));
  }
  const fs::path patch =
      absolute_or_same(VT_TRY(write_runtime_patch(config.data_dir, config.workspace, config.skill_dirs)));

  // From here the previous engine is gone, whatever happens next.
  (void)slot.stop();

  platform::SpawnSpec launch;
  launch.program = exe.string();
  launch.args = {"--profile", std::string(kEngineProfile), "--patch", patch.string()};
  launch.env = engine_environment(config, home, platform::env_snapshot());
  launch.cwd = config.workspace;
  // Held as a program run is: in a PID namespace of its own where one can
  // be made, so no tool it runs can break its reaper and outlive the client.
  launch.form = platform::TreeForm::Sealed;
  launch.stdin_mode = platform::Stdio::Pipe;
  launch.stdout_mode = platform::Stdio::Pipe;
  launch.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(launch);
  wipe(launch.env);
  if (!child) return fail(fmt::format("启动 zph 失败: {}", child.error().text()));
  callbacks->attach_to_job(*child);

  platform::UniqueFd in = child->take_stdin();
  if (!in) return fail("无法获取 zph stdin");
  if (auto r = set_nonblocking(in.get()); !r) {
    log::warn(kHostLogTarget, "[zph] stdin 无法设为非阻塞（写入可能等待引擎读取）: {}", r.error().text());
  }
  const int pid = child->pid();

  auto mask = std::make_shared<const LineMask>([&] {
    std::vector<std::string> secrets = config.log_masks;
    secrets.emplace_back(text::trim_unicode(config.api_key));
    secrets.emplace_back(text::trim_unicode(config.mcp_key));
    return secrets;
  }());
  if (platform::UniqueFd out = child->take_stdout()) {
    detach_thread(
        [fd = std::move(out), callbacks, mask]() mutable {
          relay_engine_output(EngineStream::Out, std::move(fd), std::move(callbacks), std::move(mask));
        },
        "stdout 转发");
  }
  if (platform::UniqueFd err = child->take_stderr()) {
    detach_thread(
        [fd = std::move(err), callbacks, mask]() mutable {
          relay_engine_output(EngineStream::Err, std::move(fd), std::move(callbacks), std::move(mask));
        },
        "stderr 转发");
  }

  platform::ProcessHandle process = child->handle();
  const std::uint64_t generation = slot.install(EngineProcess{std::move(*child), config.workspace, std::move(in)});
  slot.notify_exit(generation, std::move(process), callbacks);

  // The approval questions of this start's engine, while the slot holds it.
  ApprovalPoller poller;
  poller.callbacks = callbacks;
  poller.http = std::move(config.approval_http);
  auto group = slot.process_group_watch(generation);
  poller.engine.current = [group] { return group().has_value(); };
  poller.engine.listener_owner = [group](std::uint16_t port) {
    auto pgid = group();
    return platform::loopback_listener_owner(port, pgid ? *pgid : 0).value_or(platform::ListenerOwner::Other);
  };
  poller.clock = config.approval_clock != nullptr ? config.approval_clock : &SystemClock::instance();
  poller.runtime = config.approval_runtime != nullptr ? config.approval_runtime : &Runtime::global();
  start_approval_poller(std::move(poller));

  return nlohmann::json{
      {"ok", true},
      {"pid", pid},
      {"workspace", path_text(config.workspace)},
      {"zph", path_text(exe)},
      {"profile", kEngineProfile},
      {"config", path_text(patch)},
      {"zph_home", path_text(home)},
      {"provider", config.provider},
      {"model", config.model},
  };
}

}  // namespace vt::host
