#pragma once
// One shell window: a GtkWindow holding one WebKitWebView with its own
// user-content manager. It carries the page-side scripts, answers page calls
// arriving through the isolated-world relay, and runs the window hooks.
//
// Thread rules: everything here runs on the main thread (asserted).
// Lifetime: the core owns the window; close() (or the user closing it)
// destroys the widgets at once and tells the core, which then drops it. A
// window still open is destroyed with the core, which must then happen on
// the main thread (the client never destroys it: it ends with _exit).
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/core.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/navigation_gate.hpp"

namespace vt::shell::gtk {

// Name of the isolated script world of the relay and of the reply-capable
// message handler registered only in it.
inline constexpr const char* kShellWorld = "vtshell";
inline constexpr const char* kIpcHandler = "vtipc";

struct WindowDeps {
  std::weak_ptr<Core> core;
  std::shared_ptr<MainQueue> queue;
  Ref<WebKitWebContext> context;
  std::shared_ptr<NavigationGate> gate;
  std::span<const std::uint8_t> icon;           // 32x32 RGBA, may be empty
  std::vector<std::string> main_world_scripts;  // stub first, then API and init scripts
  std::string relay_script;
  std::string local_base;  // "vtapp://localhost/"
};

struct DownloadWatch;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
  struct Key {
    explicit Key() = default;
  };

 public:
  [[nodiscard]] static Result<std::shared_ptr<GtkShellWindow>> create(WindowDeps deps, const WindowSpec& desc);
  GtkShellWindow(Key, WindowDeps deps, const WindowSpec& desc);
  ~GtkShellWindow() override;

  std::string url() const override;
  std::optional<std::chrono::steady_clock::time_point> shown_at() const override;

  // `hold` is kept until the web process has run the page's callback (or
  // the call failed, the view being gone).
  void deliver_event(std::string_view event, const Json& payload, std::uint64_t handler, EventHold hold);
  void run_script(ScriptWorld world, const std::string& body, std::function<void(Result<Json>)> done);
  Json settings() const;

  struct Access;  // the signal trampolines

 private:
  bool on_main_thread() const override;
  void navigate_impl(const std::string& url) override;
  bool is_minimized_impl() const override;
  bool is_visible_impl() const override;
  void unminimize_impl() override;
  void show_impl() override;
  void set_focus_impl() override;
  void close_impl() override;

  [[nodiscard]] Status build();
  void load(const std::string& url);

  void on_page_call(JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_new_window_request(WebKitNavigationAction* action);
  void on_user_input();
  // The user's action has had its one address (logged once per action).
  [[nodiscard]] bool action_spent(std::uint64_t action);
  void on_load_changed(WebKitLoadEvent event);
  bool on_load_failed(const char* uri, GError* error);
  void on_download_started(WebKitDownload* download);
  void on_gate_hop(const std::string& url);
  bool judged_as_download(const std::string& url);

  WindowDeps deps_;
  WindowSpec window_desc_;
  Ref<GtkWidget> window_;
  Ref<WebKitWebView> view_;
  Ref<WebKitUserContentManager> content_;
  std::vector<Connection> signals_;
  std::vector<std::unique_ptr<DownloadWatch>> downloads_;
  std::string committed_;         // last committed main-frame address
  std::string decided_url_;       // last main-frame address the navigation hook judged
  std::string reissued_url_;      // loaded again after its approval, not yet committed
  std::string guarded_download_;  // a response the hook judged just before it became a download
                                  // (the download's start follows at once)
  // A press of a button or key, or a touch, on the view: one user action.
  // A new window the engine marks as the user's, and a link followed after
  // it, count against the last one, which no clock can misjudge.
  std::uint64_t user_inputs_ = 0;
  std::optional<std::uint64_t> judged_action_;   // the action whose new window was judged
  std::optional<std::uint64_t> dropped_action_;  // the action whose surplus was logged
  std::string users_navigation_;                 // the last navigation the user's action asked for
  std::uint64_t users_navigation_action_ = 0;    // and that action
  std::set<guint16> held_keys_;                  // pressed on the view and not released since
  // The current page has sent one address elsewhere without a user action
  // (its load's own hand-over), and the next was logged.
  bool load_handed_out_ = false;
  bool load_drop_logged_ = false;
  guint64 page_id_ = 0;
  bool load_committed_ = false;  // the current load committed: Finished is due
  bool minimized_ = false;
  std::optional<std::chrono::steady_clock::time_point> shown_at_;  // first mapped
};

}  // namespace vt::shell::gtk
