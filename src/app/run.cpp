#include "src/app/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/env.hpp"
#include "platform/keeper.hpp"
#include "platform/known_folders.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "shell/core/backend_module.hpp"
#include "shell/core/plugins/plugins.hpp"
#include "shell/headless/headless.hpp"
#include "src/app/dispatch.hpp"
#include "src/app/ipc_bridge.hpp"
#include "src/app/setup.hpp"
#include "src/app/updater_env.hpp"
#include "src/client/app_state.hpp"
#include "src/client/env_policy.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/workspace_scheme.hpp"
#include "src/manifest/context.hpp"
#include "src/manifest/scopes.hpp"
#include "src/net/url_policy.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/workspace/proc_job.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/zph_local/zph_local.hpp"

namespace vt::app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;  // the generated context is deep

[[noreturn]] void die(int status, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(status);
}

// The GTK backend's module, beside the executable: without it the client
// cannot show its window, and says which file it missed.
Result<std::unique_ptr<shell::Backend>> load_gtk_backend() {
  auto dir = platform::executable_dir();
  if (!dir)
    return fail(std::string("cannot find the GTK backend module ") + shell::kGtkBackendModule +
                ": the executable's folder is unknown; use --headless to run without a window");
  auto be = shell::load_backend_module(*dir / shell::kGtkBackendModule);
  if (!be)
    return fail("cannot load the GTK backend module: " + be.error() + "; use --headless to run without a window");
  return std::move(*be);
}

Result<std::unique_ptr<shell::Backend>> make_backend(BackendKind backend, const ClientHooks& hooks) {
  if (backend == BackendKind::Headless) return std::make_unique<shell::headless::HeadlessBackend>();
  if (hooks.gtk_backend) return hooks.gtk_backend();
  return load_gtk_backend();
}

// Extern "embedded_asset_data" is generated from assets/ at build time.
}  // namespace

shell::EmbeddedAssetData embedded_asset_data();

BackendKind backend_from_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return BackendKind::Headless;
  }
  return BackendKind::Gtk;
}

void on_run_event(const shell::AppHandle&, shell::RunEvent ev) {
  if (ev != shell::RunEvent::Exit) return;
  if (zph_local::stop_engine()) log::info(client::target::lib, "[runtime] 退出清理：已停止本地 zph 引擎");
  if (std::uint32_t pid = workspace::stop_exec_host(); pid != 0) {
    log::info(client::target::lib, "[runtime] 退出清理：已结束执行宿主 pid={}", pid);
  }
  workspace::terminate_shell_job();
}

manifest::RuntimeFolders client_runtime_folders(const client::PageRoots& roots, workspace::SidecarCell& sidecar) {
  manifest::RuntimeFolders folders;
  folders.workspace_roots = [registry = &roots] {
    std::vector<std::filesystem::path> out;
    const json::Json all = registry->to_json();
    for (const auto& root : all) {
      if (root.is_string() && !root.get<std::string>().empty()) out.emplace_back(root.get<std::string>());
    }
    return out;
  };
  folders.sidecar_dir = [cell = &sidecar]() -> std::optional<std::filesystem::path> {
    const auto& settled = workspace::sidecar_paths(*cell);
    if (!settled) return std::nullopt;
    return settled->dir;
  };
  return folders;
}

namespace {

// What the start-up steps hand on to the ones after them.
struct StartState {
  StartState(BackendKind b, const ClientHooks& h) : backend(b), hooks(h) {}

  BackendKind backend;
  const ClientHooks& hooks;
  int exit_signal_fd = -1;
  shell::Builder builder;
  std::optional<manifest::AppContext> ctx;
  std::optional<shell::App> app;
};

// Exit signals become a readable descriptor the loop watches. First of all:
// a signal that arrives while start-up runs must still end the client
// through its exit steps.
Status exit_signals_step(StartState& s) {
  auto fd = platform::watch_exit_signals();
  if (!fd) return fail("cannot watch exit signals: " + fd.error().describe());
  s.exit_signal_fd = *fd;
  return {};
}

// Before anything else reads the environment.
Status env_policy_step(StartState&) {
  if (auto r = client::apply_env_policy_once(); !r) return fail(r.error());
  return {};
}

// Kill-on-close must hold even when the client is killed: the keeper is
// forked before any child exists. Without it children still get the
// parent-death signal; start-up goes on either way.
Status job_keeper_step(StartState&) {
  (void)platform::start_job_keeper();
  return {};
}

// At most once per process.
Status log_sink_step(StartState&) {
  log::install_sink(client::client_log_sink(), log::Level::Info);
  return {};
}

// Plugins (opener, dialog, file system, updater, in this order), the
// workspace scheme, the managed state, the command handler and setup.
Status builder_step(StartState& s) {
  for (auto& p : shell::plugins::default_plugins(
           Runtime::global(),
           manifest::fs_scope_folders(client_runtime_folders(client::page_roots(), workspace::sidecar_paths_cell())))) {
    s.builder.plugin(std::move(p));
  }
  s.builder.register_uri_scheme(std::string(link::kWorkspaceScheme), link::workspace_scheme_handler());
  s.builder.manage(std::make_shared<client::AppState>());
  s.builder.manage(std::make_shared<IpcProbe>());
  s.builder.manage(make_updater_env());
  s.builder.invoke_handler(dispatch_invoke);
  s.builder.setup([](const shell::AppHandle& app) {
    Status st = run_setup(app);
    // A fatal setup failure ends the client: say why where a user sees it.
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      std::fflush(stderr);
    }
    return st;
  });
  return {};
}

// The generated context, on its own 8 MiB thread, with the hook's changes.
// Whatever either throws becomes the step's failure: nothing leaves the
// thread to end the process without a word.
Status context_step(StartState& s) {
  std::string failure = "unknown failure";
  auto started = platform::run_on_stack_thread("gen-context", kContextStack, [&] {
    try {
      s.ctx.emplace(manifest::build_app_context(shell::EmbeddedAssets(embedded_asset_data())));
      if (s.hooks.context) s.hooks.context(*s.ctx);
    } catch (const std::exception& e) {
      s.ctx.reset();
      failure = e.what();
    } catch (...) {
      s.ctx.reset();
    }
  });
  if (!started) return fail("unable to create thread with 8MiB stack: " + started.error().text());
  if (!s.ctx) return fail("the generated context panicked during its creation: " + failure);
  return {};
}

Status application_step(StartState& s) {
  auto be = make_backend(s.backend, s.hooks);
  if (!be) return fail(std::move(be.error()));
  if (s.hooks.backend) s.hooks.backend(**be);
  // The shell's records show addresses in the client's loggable form.
  s.ctx->shell.loggable_url = [](std::string_view url) { return net::loggable_url(url); };
  auto app = s.builder.build(std::move(s.ctx->shell), std::move(*be));
  if (!app) return fail("error while building the application: " + app.error());
  app->handle().core().set_exit_signal_fd(s.exit_signal_fd);
  s.app.emplace(std::move(*app));
  return {};
}

// The web engine's sandbox binds its bus proxies' sockets beneath the user's
// runtime folder: the longest is "<folder>/webkitgtk/a11y-proxy-XXXXXX".
// A socket path holds at most 107 bytes (sun_path is 108 with its ending
// zero); past it the engine aborts the process before the window shows
// (with SIGTRAP). Measured: a 79-byte folder starts, an 80-byte one dies.
constexpr std::size_t kWebEngineSocketSuffixBytes = std::string_view("/webkitgtk/a11y-proxy-XXXXXX").size();
constexpr std::size_t kSocketPathMaxBytes = 107;
constexpr std::size_t kRuntimeFolderMaxBytes = kSocketPathMaxBytes - kWebEngineSocketSuffixBytes;

// The runtime folder as GLib picks it for the web engine: XDG_RUNTIME_DIR,
// else the user's cache folder; none when neither can be named.
std::optional<std::string> web_engine_runtime_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    if (auto v = platform::env_get(name); v && !v->empty()) return *v;
  }
  if (auto home = platform::profile_dir()) return (*home / ".cache").string();
  return std::nullopt;
}

// The window's web engine cannot start under too long a runtime folder: say
// so, and what to do, before it dies without a word.
Status runtime_folder_step(StartState& s) {
  if (s.backend != BackendKind::Gtk) return {};
  const auto folder = web_engine_runtime_folder();
  if (!folder) return {};
  // The engine joins its names with one separator whatever the folder ends with.
  std::string_view measured = *folder;
  while (measured.size() > 1 && measured.ends_with('/')) measured.remove_suffix(1);
  if (measured.size() <= kRuntimeFolderMaxBytes) return {};
  const std::string message = fmt::format(
      "运行时目录过长（{} 字节，上限 {} 字节）：{}。网页引擎无法在其中建立套接字，窗口无法启动。"
      "请把 XDG_RUNTIME_DIR 设为更短的目录（例如 /run/user/{}）后重试。",
      measured.size(), kRuntimeFolderMaxBytes, text::to_valid_utf8(*folder), ::getuid());
  log::error(client::target::lib, "[runtime] {}", message);
  return fail(message);
}

struct StartStep {
  std::string_view name;
  int exit_status;  // a failure ends the process with this status; 0: logged, the start goes on
  Status (*run)(StartState& s);
};

// In the order they run; each runs once.
constexpr StartStep kStartSteps[] = {
    {"exit_signals", 1, &exit_signals_step},
    {"env_policy", 1, &env_policy_step},
    {"job_keeper", 0, &job_keeper_step},
    {"log_sink", 0, &log_sink_step},
    {"runtime_folder", 1, &runtime_folder_step},
    {"builder", 0, &builder_step},
    {"context", 101, &context_step},
    {"application", 101, &application_step},
};

}  // namespace

shell::App start_client(BackendKind backend, const ClientHooks& hooks) {
  StartState state{backend, hooks};
  for (const StartStep& step : kStartSteps) {
    Status st = step.run(state);
    if (st) continue;
    if (step.exit_status != 0) die(step.exit_status, st.error());
    log::warn(client::target::lib, "[runtime] 启动步骤 {} 失败（启动继续）: {}", step.name, st.error());
  }
  return std::move(*state.app);
}

void run(BackendKind backend, const ClientHooks& hooks) {
  shell::App app = start_client(backend, hooks);
  // After the exit steps the process ends at once: runtime
  // threads that never finish are not torn down.
  int code = app.run([](const shell::AppHandle& h, shell::RunEvent ev) { on_run_event(h, ev); });
  ::_exit(code);
}

}  // namespace vt::app
