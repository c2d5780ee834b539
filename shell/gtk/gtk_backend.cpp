#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/signals.hpp"
#include "runtime/log.hpp"
#include "shell/core/core.hpp"
#include "shell/gtk/engine_data.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/navigation_gate.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/window.hpp"
#include "shell/js/scripts.hpp"

namespace vt::shell::gtk {

namespace {

std::string script_text(std::string_view name) {
  auto t = js::text(name);
  return t ? std::string(*t) : std::string();
}

class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop() { g_main_loop_unref(loop_); }
  void run() { g_main_loop_run(loop_); }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() : queue_(std::make_shared<MainQueue>()), services_(queue_) {}

  ~GtkBackend() override {
    signal_watch_.reset();
    queue_->close();
  }

  [[nodiscard]] Status start(Core& core) override {
    claim_main_thread();
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      const char* x11 = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      return fail(std::string("cannot open a display for the GTK backend (DISPLAY=") + (x11 != nullptr ? x11 : "") +
                  ", WAYLAND_DISPLAY=" + (wayland != nullptr ? wayland : "") + "); use --headless without one");
    }
    core_ = core.shared_from_this();
    remove_old_engine_data();
    // Nothing of the engine's reaches the disk: a page address may carry a
    // bearer token, which its cache and storage would keep.
    context_ = Ref<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    // Must precede the first web view: the web processes start confined.
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    auto exe = platform::executable_dir();
    if (!exe) return fail("cannot find the executable's folder for the web views' navigation gate");
    auto gate = NavigationGate::install(context_.get(), *exe / kGateExtensionDir);
    if (!gate) return std::unexpected(gate.error());
    gate_ = std::move(*gate);
    register_schemes(context_.get(), core.shared_from_this(), core.scheme_names());
    return {};
  }

  void run_loop() override {
    require_main_thread("run_loop");
    if (quit_requested_) return;
    auto core = core_.lock();
    if (!core) return;
    if (int fd = core->exit_signal_fd(); fd >= 0) {
      signal_watch_ = SourceId(g_unix_fd_add(fd, G_IO_IN, &GtkBackend::on_exit_signal, this));
    }
    ready_source_ = SourceId(g_idle_add(&GtkBackend::on_ready, this));
    running_ = true;
    loop_.run();
    running_ = false;
    signal_watch_.reset();
    ready_source_.reset();
    queue_->close();
  }

  void quit() override {
    require_main_thread("quit");
    quit_requested_ = true;
    if (running_) loop_.quit();
  }

  void post(std::function<void()> fn) override { queue_->post(std::move(fn)); }

  bool on_main_thread() const override { return is_main_thread(); }

  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) override {
    require_main_thread("create_window");
    auto core = core_.lock();
    if (!core) return fail("the shell has ended");
    WindowDeps deps;
    deps.core = core_;
    deps.queue = queue_;
    deps.context = context_;
    deps.gate = gate_;
    deps.icon = core->context().window_icon;
    deps.main_world_scripts.push_back(script_text("ipc_stub.js"));
    for (std::string_view s : core->context().global_scripts) deps.main_world_scripts.emplace_back(s);
    deps.relay_script = script_text("ipc_relay.js");
    deps.local_base = scheme_base(kLocalScheme);
    auto w = GtkShellWindow::create(std::move(deps), desc);
    if (!w) return std::unexpected(w.error());
    return std::shared_ptr<Window>(std::move(*w));
  }

  std::string scheme_base(std::string_view scheme) const override { return std::string(scheme) + "://localhost/"; }

  DesktopServices& services() override { return services_; }

  void deliver_page_event(Window& window, std::string_view event, const Json& payload, std::uint64_t handler,
                          EventHold hold) override {
    require_main_thread("deliver_page_event");
    if (auto* w = dynamic_cast<GtkShellWindow*>(&window)) w->deliver_event(event, payload, handler, std::move(hold));
  }

 private:
  // Under the folders the engine would have used for this program's name.
  static void remove_old_engine_data() {
    const char* program = g_get_prgname();
    if (program == nullptr || *program == '\0') return;
    auto folders = default_engine_folders(g_get_user_cache_dir(), g_get_user_data_dir(), program);
    if (auto st = remove_engine_data(folders); !st)
      log::warn("veltrano_shell::gtk", "old web engine data: {}", st.error());
  }

  static gboolean on_ready(gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    b->ready_source_.forget();
    if (auto core = b->core_.lock()) core->loop_ready();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_exit_signal(gint fd, GIOCondition, gpointer self) {
    if (!platform::drain_exit_signals(fd)) return G_SOURCE_CONTINUE;
    if (auto core = static_cast<GtkBackend*>(self)->core_.lock()) core->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  std::weak_ptr<Core> core_;
  std::shared_ptr<MainQueue> queue_;
  GtkServices services_;
  Ref<WebKitWebContext> context_;
  std::shared_ptr<NavigationGate> gate_;
  MainLoop loop_;
  SourceId signal_watch_;
  SourceId ready_source_;
  bool running_ = false;
  bool quit_requested_ = false;
};

GtkShellWindow& gtk_window(Window& window) {
  auto* w = dynamic_cast<GtkShellWindow*>(&window);
  if (w == nullptr) {
    std::fprintf(stderr, "GTK backend: window `%s` is not a GTK window\n", window.label().c_str());
    std::abort();
  }
  return *w;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

void run_script(Window& window, ScriptWorld world, std::string body, std::function<void(Result<Json>)> done) {
  gtk_window(window).run_script(world, body, std::move(done));
}

Json web_view_settings(Window& window) { return gtk_window(window).settings(); }

Status answer_message_dialog(DesktopServices& services, std::string_view title, std::optional<std::size_t> button) {
  auto* s = dynamic_cast<GtkServices*>(&services);
  if (s == nullptr) return fail("not the GTK backend's services");
  return s->answer_message(title, button);
}

Result<ShownMessage> shown_message_dialog(DesktopServices& services, std::string_view title) {
  auto* s = dynamic_cast<GtkServices*>(&services);
  if (s == nullptr) return fail("not the GTK backend's services");
  return s->shown_message(title);
}

Status gesture_message_dialog(DesktopServices& services, std::string_view title, DialogGesture gesture) {
  auto* s = dynamic_cast<GtkServices*>(&services);
  if (s == nullptr) return fail("not the GTK backend's services");
  switch (gesture) {
    case DialogGesture::Escape:
      return s->press_key(title, GDK_KEY_Escape);
    case DialogGesture::Return:
      return s->press_key(title, GDK_KEY_Return);
    case DialogGesture::CloseWindow:
      break;
  }
  return s->close_message(title);
}

Status answer_file_dialog(DesktopServices& services, std::string_view title,
                          std::optional<std::filesystem::path> path) {
  auto* s = dynamic_cast<GtkServices*>(&services);
  if (s == nullptr) return fail("not the GTK backend's services");
  return s->answer_file(title, std::move(path));
}

}  // namespace vt::shell::gtk
