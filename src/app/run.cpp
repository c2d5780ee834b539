#include "src/app/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/keeper.hpp"
#include "platform/known_folders.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "runtime/log.hpp"
#include "shell/headless/headless.hpp"
#include "src/client/app_state.hpp"
#include "src/app/dispatch.hpp"
#include "src/app/ipc_bridge.hpp"
#include "src/link/workspace_scheme.hpp"
#include "src/client/env_policy.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/app/setup.hpp"
#include "src/app/updater_env.hpp"
#include "shell/core/backend_module.hpp"
#include "shell/core/plugins/plugins.hpp"
#include "src/manifest/context.hpp"
#include "src/manifest/scopes.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/proc_job.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/client/vt_log.hpp"
#include "src/net/url_policy.hpp"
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
std::unique_ptr<shell::Backend> load_gtk_backend() {
  auto dir = platform::executable_dir();
  if (!dir) die(101, std::string("cannot find the GTK backend module ") + shell::kGtkBackendModule +
                         ": the executable's folder is unknown; use --headless to run without a window");
  auto be = shell::load_backend_module(*dir / shell::kGtkBackendModule);
  if (!be) die(101, "cannot load the GTK backend module: " + be.error() + "; use --headless to run without a window");
  return std::move(*be);
}

std::unique_ptr<shell::Backend> make_backend(BackendKind backend, const ClientHooks& hooks) {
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

manifest::RuntimeFolders client_runtime_folders() {
  manifest::RuntimeFolders folders;
  folders.workspace_roots = [] {
    std::vector<std::filesystem::path> roots;
    const json::Json all = client::page_roots_json();
    for (const auto& root : all) {
      if (root.is_string() && !root.get<std::string>().empty()) roots.emplace_back(root.get<std::string>());
    }
    return roots;
  };
  folders.sidecar_dir = []() -> std::optional<std::filesystem::path> {
    const auto& sidecar = workspace::sidecar_paths();
    if (!sidecar) return std::nullopt;
    return sidecar->dir;
  };
  return folders;
}

shell::App start_client(BackendKind backend, const ClientHooks& hooks) {
  // Exit signals become a readable descriptor the loop watches. First of
  // all: a signal that arrives while start-up runs must still end the
  // client through its exit steps.
  auto sig_fd = platform::watch_exit_signals();
  if (!sig_fd) die(1, "cannot watch exit signals: " + sig_fd.error().describe());

  // 1. Environment policy, before anything else reads the environment.
  if (auto r = client::apply_env_policy_once(); !r) die(1, r.error());

  // Kill-on-close must hold even when the client is killed: the keeper is
  // forked before any child exists. Without it children still get the
  // parent-death signal; start-up goes on either way.
  (void)platform::start_job_keeper();

  // 2. Log sink (at most once per process).
  log::install_sink(client::client_log_sink(), log::Level::Info);

  // 3-8. Builder, plugins, scheme, state, command handler, setup.
  shell::Builder builder;
  // Plugins in this order: opener, dialog, file system, updater.
  for (auto& p : shell::plugins::default_plugins(manifest::fs_scope_folders(client_runtime_folders()))) {
    builder.plugin(std::move(p));
  }
  builder.register_uri_scheme(std::string(link::kWorkspaceScheme), link::workspace_scheme_handler());
  builder.manage(std::make_shared<client::AppState>());
  builder.manage(std::make_shared<IpcProbe>());
  builder.manage(make_updater_env());
  builder.invoke_handler(dispatch_invoke);
  builder.setup([](const shell::AppHandle& app) {
    Status st = run_setup(app);
    // A fatal setup failure ends the client: say why where a user sees it.
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      std::fflush(stderr);
    }
    return st;
  });

  // 9. The generated context, on its own 8 MiB thread.
  std::optional<manifest::AppContext> ctx;
  std::string failure = "unknown failure";
  auto started = platform::run_on_stack_thread("gen-context", kContextStack, [&] {
    try {
      ctx.emplace(manifest::build_app_context(shell::EmbeddedAssets(embedded_asset_data())));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!started) die(101, "unable to create thread with 8MiB stack: " + started.error().text());
  if (!ctx) die(101, "the generated context panicked during its creation: " + failure);
  if (hooks.context) hooks.context(*ctx);

  // 10. The application.
  std::unique_ptr<shell::Backend> be = make_backend(backend, hooks);
  if (hooks.backend) hooks.backend(*be);
  // The shell's records show addresses in the client's loggable form.
  ctx->shell.loggable_url = [](std::string_view url) { return net::loggable_url(url); };
  auto app = builder.build(std::move(ctx->shell), std::move(be));
  if (!app) die(101, "error while building the application: " + app.error());
  app->handle().core().set_exit_signal_fd(*sig_fd);
  return std::move(*app);
}

void run(BackendKind backend, const ClientHooks& hooks) {
  shell::App app = start_client(backend, hooks);
  // 11. The loop. After the exit steps the process ends at once: runtime
  // threads that never finish are not torn down.
  int code = app.run([](const shell::AppHandle& h, shell::RunEvent ev) { on_run_event(h, ev); });
  ::_exit(code);
}

}  // namespace vt::app
