#include "shell/gtk/window.hpp"

#include <libsoup/soup.h>

#include <map>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "shell/core/page_call.hpp"
#include "shell/gtk/schemes.hpp"

namespace vt::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr int kIconSide = 32;  // ShellContext::window_icon is 32x32 RGBA
constexpr std::size_t kIconBytes = std::size_t{kIconSide} * kIconSide * 4;

// A reply-capable script message awaiting its answer. Sent once; an unsent
// reply answers `undefined` when released, which the relay turns into a
// rejection.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(Counted<WebKitScriptMessageReply>::retain(reply)), context_(Ref<JSCContext>::retain(context)) {}
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  PendingReply& operator=(PendingReply&&) = delete;

  void send(const std::string& envelope) {
    require_main_thread("page call reply");
    if (!reply_) return;
    auto value = Ref<JSCValue>::adopt(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    reply_.reset();
  }

 private:
  Counted<WebKitScriptMessageReply> reply_;
  Ref<JSCContext> context_;
};

// A user script added to a content manager (the manager keeps its own
// reference).
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  auto s = Counted<WebKitUserScript>::adopt(
      world != nullptr
          ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, s.get());
}

// Connections the engine opens on a page's hint alone, before any request
// the policy could judge: a served file must reach nothing but its scheme.
constexpr const char* kHintedConnections[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch",
                                              "LinkPrefetch"};

bool hinted_connection(const char* feature) {
  for (const char* f : kHintedConnections) {
    if (g_strcmp0(f, feature) == 0) return true;
  }
  return false;
}

Ref<WebKitSettings> secure_settings() {
  auto s = Ref<WebKitSettings>::adopt(webkit_settings_new());
  auto features = Counted<WebKitFeatureList>::adopt(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features.get(), i);
    if (hinted_connection(webkit_feature_get_identifier(f))) webkit_settings_set_feature_enabled(s.get(), f, FALSE);
  }
  webkit_settings_set_enable_developer_extras(s.get(), FALSE);
  webkit_settings_set_javascript_can_access_clipboard(s.get(), FALSE);
  webkit_settings_set_enable_media_stream(s.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s.get(), FALSE);
  return s;
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response);
  if (h == nullptr) return false;
  char* disposition = nullptr;
  bool found = soup_message_headers_get_content_disposition(h, &disposition, nullptr) != FALSE;
  OwnedText owned(disposition);
  return found && owned.get() != nullptr && g_ascii_strcasecmp(owned.get(), "attachment") == 0;
}

fs::path default_download_path(const char* suggested) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path base = dir != nullptr ? fs::path(dir) : fs::path(g_get_home_dir()) / "Downloads";
  // Only the last name of a server's suggestion counts: no path from afar.
  fs::path name = suggested != nullptr ? fs::path(suggested).filename() : fs::path();
  if (name.empty() || name == "." || name == "..") name = "download";
  return base / name;
}

[[nodiscard]] Result<Json> script_result(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) return Json(nullptr);
  OwnedText text(jsc_value_to_json(value, 0));
  if (text.get() == nullptr) return Json(nullptr);
  auto j = json::parse(text.get());
  if (!j) return fail("script result is not JSON: " + j.error());
  return std::move(*j);
}

}  // namespace

// One download of this window's view, from its start to `finished`.
struct DownloadWatch {
  GtkShellWindow* owner = nullptr;
  Ref<WebKitDownload> download;
  std::string url;
  fs::path destination;
  bool guarded = false;  // the navigation guard judged it before it started
  bool refused = false;
  bool failed = false;
  std::vector<Connection> signals;
};

struct GtkShellWindow::Access {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->close();
    return TRUE;  // close() already destroyed the window
  }
  static gboolean mapped(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (!w->shown_at_) w->shown_at_ = std::chrono::steady_clock::now();
    return FALSE;
  }
  // The user's own input reaches the view here before the page hears of it.
  // A press starts an action; its release, a double click's second event
  // and a touch's moves belong to it, and so do the presses a held key
  // repeats.
  static gboolean user_input(GtkWidget*, GdkEvent* ev, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    const GdkEventType t = gdk_event_get_event_type(ev);
    guint16 key = 0;
    if (t == GDK_KEY_PRESS || t == GDK_KEY_RELEASE) (void)gdk_event_get_keycode(ev, &key);
    if (t == GDK_KEY_PRESS) {
      if (w->held_keys_.insert(key).second) w->on_user_input();
    } else if (t == GDK_KEY_RELEASE) {
      w->held_keys_.erase(key);
    } else if (t == GDK_FOCUS_CHANGE) {
      // Releases made elsewhere never come here.
      w->held_keys_.clear();
    } else if (t == GDK_BUTTON_PRESS || t == GDK_TOUCH_BEGIN) {
      w->on_user_input();
    }
    return FALSE;  // the view takes it as ever
  }
  static gboolean window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    static_cast<GtkShellWindow*>(self)->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }
  static gboolean page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    static_cast<GtkShellWindow*>(self)->on_page_call(value, reply);
    return TRUE;  // answered later, through the reply we keep
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
    return static_cast<GtkShellWindow*>(self)->on_decide_policy(d, t) ? TRUE : FALSE;
  }
  // window.open: the page asks for a view of its own; none is ever made.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<GtkShellWindow*>(self)->on_new_window_request(action);
    return nullptr;
  }
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    return static_cast<GtkShellWindow*>(self)->on_load_failed(uri, error) ? TRUE : FALSE;
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    static_cast<GtkShellWindow*>(self)->on_load_changed(ev);
  }
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    webkit_permission_request_deny(req);
    return TRUE;
  }
  static void download_started(WebKitWebContext*, WebKitDownload* d, gpointer self) {
    static_cast<GtkShellWindow*>(self)->on_download_started(d);
  }
  static gboolean decide_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
    auto* w = static_cast<DownloadWatch*>(data);
    GtkShellWindow& self = *w->owner;
    auto keep = self.weak_from_this().lock();
    // A download the guard has not judged (a frame's link with a download
    // attribute) meets it now, as a main-frame one does: an outside file
    // goes to the system browser, never saved unasked.
    if (!w->guarded && !self.judged_as_download(w->url)) {
      if (!self.closed()) {
        w->refused = true;
        webkit_download_cancel(d);
      }
      return TRUE;
    }
    DownloadEvent ev{DownloadEvent::Kind::Requested, w->url, {}, false};
    bool wanted = !self.window_desc_.on_download || self.window_desc_.on_download(self, ev);
    // The hook may have closed the window, which ended this watch.
    if (self.closed()) return TRUE;
    if (!wanted) {
      w->refused = true;
      webkit_download_cancel(d);
      return TRUE;
    }
    w->destination = ev.destination.empty() ? default_download_path(suggested) : ev.destination;
    webkit_download_set_destination(d, w->destination.c_str());
    return TRUE;
  }
  static void download_failed(WebKitDownload*, GError* e, gpointer data) {
    auto* w = static_cast<DownloadWatch*>(data);
    w->failed = true;
    if (w->refused) return;
    if (auto core = w->owner->deps_.core.lock()) core->download_failed(w->url, e != nullptr ? e->message : "?");
  }
  static void download_finished(WebKitDownload*, gpointer data) {
    auto* w = static_cast<DownloadWatch*>(data);
    GtkShellWindow& self = *w->owner;
    auto keep = self.weak_from_this().lock();
    if (!w->refused && self.window_desc_.on_download) {
      DownloadEvent end{DownloadEvent::Kind::Finished, w->url, w->destination, !w->failed};
      self.window_desc_.on_download(self, end);
    }
    // Last: this releases `w`.
    std::erase_if(self.downloads_, [&](const auto& p) { return p.get() == w; });
  }
  // The page has run its callback, or the call failed: either way the
  // event is no longer on its way.
  static void event_taken(GObject* source, GAsyncResult* res, gpointer data) {
    auto hold = GlibOwned<EventHold>::take(data);
    Error e;
    auto value = Ref<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, e.out()));
  }

  static void script_done(GObject* source, GAsyncResult* res, gpointer data) {
    auto done = GlibOwned<std::function<void(Result<Json>)>>::take(data);
    Error e;
    auto value = Ref<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, e.out()));
    if (!value) {
      (*done)(fail(e.text("script failed")));
      return;
    }
    (*done)(script_result(value.get()));
  }
};

Result<std::shared_ptr<GtkShellWindow>> GtkShellWindow::create(WindowDeps deps, const WindowSpec& desc) {
  require_main_thread("create_window");
  auto w = std::make_shared<GtkShellWindow>(Key{}, std::move(deps), desc);
  if (auto st = w->build(); !st) return std::unexpected(st.error());
  w->load(desc.url);
  return w;
}

GtkShellWindow::GtkShellWindow(Key, WindowDeps deps, const WindowSpec& desc)
    : Window(desc.label, deps.local_base), deps_(std::move(deps)), window_desc_(desc) {}

GtkShellWindow::~GtkShellWindow() {
  // The core is dropping this window; it needs no notice.
  if (window_) require_main_thread("destroying a window");
  downloads_.clear();
  signals_.clear();
  if (window_) {
    deps_.gate->detach(page_id_);
    gtk_widget_destroy(window_.get());
  }
}

Status GtkShellWindow::build() {
  content_ = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Connected before the handler exists, so no message is missed.
  signals_.emplace_back(content_.get(), "script-message-with-reply-received::vtipc", callback(&Access::page_call),
                        this);
  if (webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kIpcHandler,
                                                                             kShellWorld) == FALSE) {
    return fail("cannot register the page call handler");
  }
  // The relay first: it must listen before the main world's first call.
  add_script(content_.get(), deps_.relay_script, kShellWorld);
  for (const auto& s : deps_.main_world_scripts) add_script(content_.get(), s, nullptr);
  for (const auto& s : window_desc_.init_scripts) add_script(content_.get(), s, nullptr);

  auto settings = secure_settings();
  view_ = Ref<WebKitWebView>::sink(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", deps_.context.get(), "user-content-manager",
                                   content_.get(), "settings", settings.get(), nullptr)));
  set_window_label(view_.get(), label());
  page_id_ = webkit_web_view_get_page_id(view_.get());
  deps_.gate->attach(page_id_, [weak = weak_from_this()](const std::string& url) {
    if (auto w = weak.lock()) w->on_gate_hop(url);
  });

  window_ = Ref<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_window_set_title(win, window_desc_.title.c_str());
  if (window_desc_.width > 0 && window_desc_.height > 0)
    gtk_window_set_default_size(win, window_desc_.width, window_desc_.height);
  if (window_desc_.min_width > 0 || window_desc_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = window_desc_.min_width;
    g.min_height = window_desc_.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (deps_.icon.size() == kIconBytes) {
    auto bytes = Counted<GBytes>::adopt(g_bytes_new(deps_.icon.data(), deps_.icon.size()));
    auto icon = Ref<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4));
    gtk_window_set_icon(win, icon.get());
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_.get()));

  signals_.emplace_back(window_.get(), "delete-event", callback(&Access::delete_event), this);
  signals_.emplace_back(window_.get(), "window-state-event", callback(&Access::window_state), this);
  signals_.emplace_back(window_.get(), "map-event", callback(&Access::mapped), this);
  for (const char* input :
       {"button-press-event", "key-press-event", "key-release-event", "touch-event", "focus-out-event"}) {
    signals_.emplace_back(view_.get(), input, callback(&Access::user_input), this);
  }
  signals_.emplace_back(view_.get(), "decide-policy", callback(&Access::decide_policy), this);
  signals_.emplace_back(view_.get(), "create", callback(&Access::create), this);
  signals_.emplace_back(view_.get(), "load-changed", callback(&Access::load_changed), this);
  signals_.emplace_back(view_.get(), "load-failed", callback(&Access::load_failed), this);
  signals_.emplace_back(view_.get(), "permission-request", callback(&Access::permission), this);
  signals_.emplace_back(deps_.context.get(), "download-started", callback(&Access::download_started), this);
  gtk_widget_show_all(window_.get());
  return {};
}

void GtkShellWindow::load(const std::string& url) { webkit_web_view_load_uri(view_.get(), url.c_str()); }

std::string GtkShellWindow::url() const {
  require_main_thread("Window::url");
  return committed_;
}

bool GtkShellWindow::on_main_thread() const { return is_main_thread(); }

void GtkShellWindow::navigate_impl(const std::string& url) { load(url); }

bool GtkShellWindow::is_minimized_impl() const { return minimized_; }

bool GtkShellWindow::is_visible_impl() const { return gtk_widget_get_visible(window_.get()) != FALSE; }

void GtkShellWindow::unminimize_impl() { gtk_window_deiconify(GTK_WINDOW(window_.get())); }

void GtkShellWindow::show_impl() { gtk_widget_show(window_.get()); }

void GtkShellWindow::set_focus_impl() { gtk_window_present(GTK_WINDOW(window_.get())); }

void GtkShellWindow::close_impl() {
  auto keep = weak_from_this().lock();  // the core drops its reference below
  // Nobody is left to hear how they end.
  for (auto& d : std::exchange(downloads_, {})) {
    d->signals.clear();
    webkit_download_cancel(d->download.get());
  }
  signals_.clear();
  deps_.gate->detach(page_id_);
  gtk_widget_destroy(window_.get());
  // Released now, so that late scheme answers find the view gone.
  view_.reset();
  content_.reset();
  window_.reset();
  if (auto core = deps_.core.lock()) core->window_closed(label());
}

void GtkShellWindow::on_page_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  require_main_thread("page call");
  auto keep = weak_from_this().lock();
  auto pending = std::make_shared<MainBound<PendingReply>>(PendingReply(reply, jsc_value_get_context(value)));
  // Replies leave on the main thread, whichever thread settles the call.
  auto answer = [queue = deps_.queue, pending](bool ok, const Json& v) {
    queue->post([pending, envelope = reply_envelope(ok, v)] { (*pending)->send(envelope); });
  };
  auto core = deps_.core.lock();
  if (!core || closed()) return answer(false, Json(closed_text()));
  if (!jsc_value_is_string(value)) return answer(false, Json("invalid IPC message"));
  OwnedText text(jsc_value_to_string(value));
  auto msg = parse_relay_message(text.get() != nullptr ? text.get() : "");
  if (!msg) return answer(false, Json(msg.error()));
  Resolver done([answer](bool ok, Json v) { answer(ok, v); });
  // The core compares the href with what this view committed.
  core->page_call(PageCall{label(), committed_, std::move(msg->href), std::move(msg->command), std::move(msg->args)},
                  std::move(done));
}

bool GtkShellWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  require_main_thread("decide-policy");
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A target=_blank link or form.
      on_new_window_request(
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      webkit_policy_decision_ignore(decision);
      return true;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK does not say here whether the main frame navigates, so the
      // hook runs on the main frame's response below, or on its hop at the
      // gate; what the user's action asked for is noted for that hop.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) != FALSE) {
        users_navigation_ = uri;
        users_navigation_action_ = user_inputs_;
      }
      return false;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      break;
  }
  auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  const bool download = is_attachment(webkit_response_policy_decision_get_response(r)) ||
                        webkit_response_policy_decision_is_mime_type_supported(r) == FALSE;
  std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
  auto keep = weak_from_this().lock();
  if (webkit_response_policy_decision_is_main_frame_main_resource(r) == FALSE) {
    // A frame's pages load as they are; a frame's download meets the same
    // guard as the main frame's.
    if (!download) return false;
    if (!judged_as_download(url)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    guarded_download_ = url;
    webkit_policy_decision_download(decision);
    return true;
  }
  decided_url_ = url;
  // The gate asked the hook for this address just before it was sent.
  const bool judged = !reissued_url_.empty() && reissued_url_ == url;
  // Asked before a response becomes a download too: an outside file link
  // goes where the hook sends every outside page, and is not saved here.
  if (!judged && window_desc_.on_navigation && !window_desc_.on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (closed()) {  // the hook closed the window
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (download) {
    guarded_download_ = url;
    webkit_policy_decision_download(decision);
    return true;
  }
  webkit_policy_decision_use(decision);
  return true;
}

void GtkShellWindow::on_new_window_request(WebKitNavigationAction* action) {
  require_main_thread("new-window request");
  // No page opens a window. What the user's own action asked for meets the
  // hook as a main-frame navigation would, so an outside address goes where
  // the hook sends it; this window stays where it is either way. A page's
  // request of its own accord is dropped unjudged.
  if (action == nullptr || closed() || !window_desc_.on_navigation) return;
  if (webkit_navigation_action_is_user_gesture(action) == FALSE) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || *uri == '\0') return;
  if (action_spent(user_inputs_)) return;
  judged_action_ = user_inputs_;
  auto keep = weak_from_this().lock();
  (void)window_desc_.on_navigation(uri);  // a verdict to stay opens nothing either
}

void GtkShellWindow::on_user_input() {
  require_main_thread("user input");
  ++user_inputs_;
}

bool GtkShellWindow::action_spent(std::uint64_t action) {
  // The engine marks every request a handler makes while the user's action
  // lasts as the user's, however many: one action sends the user to one
  // address, the first judged; the rest are dropped, with one line for the
  // action.
  if (judged_action_ != action) return false;
  if (dropped_action_ != action) {
    dropped_action_ = action;
    log::warn("veltrano_shell::gtk",
              "the page asked for more than one address in one user action; only the first counts");
  }
  return true;
}

bool GtkShellWindow::judged_as_download(const std::string& url) {
  if (window_desc_.on_navigation && !window_desc_.on_navigation(url)) return false;
  return !closed();  // the hook may have closed the window
}

void GtkShellWindow::on_gate_hop(const std::string& url) {
  require_main_thread("navigation gate");
  if (closed()) return;
  auto keep = weak_from_this().lock();
  // Refused again after its approval: the gate and this window disagree
  // about the address; it stays out rather than loop.
  if (std::exchange(reissued_url_, {}) == url) {
    log::warn("veltrano_shell::gtk", "the navigation gate refused an approved address again; the page stays");
    return;
  }
  // A link the user followed is dropped when its action has had its
  // address already (a click on an outside link whose handler opens a
  // window too, a handler's timers that each move the page).
  const bool users = !users_navigation_.empty() && std::exchange(users_navigation_, {}) == url;
  if (users && action_spent(users_navigation_action_)) return;
  // A refused hop leaves the page where it is, free to ask again: what
  // goes elsewhere is counted.
  if (window_desc_.leaves_window && window_desc_.leaves_window(url)) {
    if (users) {
      judged_action_ = users_navigation_action_;
    } else if (std::exchange(load_handed_out_, true)) {
      if (!std::exchange(load_drop_logged_, true)) {
        log::warn("veltrano_shell::gtk",
                  "the page asked for another outside address without a user action; only its load's first counts");
      }
      return;
    }
  }
  if (window_desc_.on_navigation && !window_desc_.on_navigation(url)) return;
  if (closed()) return;
  deps_.gate->approve(page_id_, url);
  reissued_url_ = url;
  load(url);
}

bool GtkShellWindow::on_load_failed(const char* uri, GError* error) {
  require_main_thread("load-failed");
  // A main-frame load that failed before any response never met the
  // navigation hook: ask it now, so an outside page whose site cannot be
  // reached still goes to the system browser instead of an error page here.
  if (uri == nullptr || !window_desc_.on_navigation) return false;
  if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  if (error != nullptr &&
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return false;
  }
  if (decided_url_ == uri) return false;
  // The gate stopped it before it was sent, and the hook has judged it.
  if (std::string_view(uri).starts_with(kGateRefusedScheme)) return true;
  auto keep = weak_from_this().lock();
  return !window_desc_.on_navigation(uri);
}

void GtkShellWindow::on_load_changed(WebKitLoadEvent event) {
  require_main_thread("load-changed");
  auto keep = weak_from_this().lock();
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view_.get());
    committed_ = uri != nullptr ? uri : "";
    load_committed_ = true;
    reissued_url_.clear();
    // What the last page's user asked for is no hop of this one.
    users_navigation_.clear();
    load_handed_out_ = false;
    load_drop_logged_ = false;
    if (auto core = deps_.core.lock()) core->page_committed(label());
    // Started follows the commit: a load the hook refused never starts.
    if (window_desc_.on_page_load) window_desc_.on_page_load(*this, committed_, LoadEvent::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (!std::exchange(load_committed_, false)) return;
    if (window_desc_.on_page_load) window_desc_.on_page_load(*this, committed_, LoadEvent::Finished);
  }
}

std::optional<std::chrono::steady_clock::time_point> GtkShellWindow::shown_at() const {
  require_main_thread("Window::shown_at");
  return shown_at_;
}

void GtkShellWindow::on_download_started(WebKitDownload* download) {
  require_main_thread("download-started");
  // The context is shared by every window; each takes its own view's downloads.
  if (closed() || webkit_download_get_web_view(download) != view_.get()) return;
  auto w = std::make_unique<DownloadWatch>();
  w->owner = this;
  w->download = Ref<WebKitDownload>::retain(download);
  WebKitURIRequest* req = webkit_download_get_request(download);
  w->url = req != nullptr ? webkit_uri_request_get_uri(req) : "";
  w->guarded = !guarded_download_.empty() && std::exchange(guarded_download_, {}) == w->url;
  w->signals.emplace_back(download, "decide-destination", callback(&Access::decide_destination), w.get());
  w->signals.emplace_back(download, "failed", callback(&Access::download_failed), w.get());
  w->signals.emplace_back(download, "finished", callback(&Access::download_finished), w.get());
  downloads_.push_back(std::move(w));
}

void GtkShellWindow::deliver_event(std::string_view event, const Json& payload, std::uint64_t handler, EventHold hold) {
  require_main_thread("deliver_page_event");
  if (closed()) return;
  Json detail = {{"event", std::string(event)}, {"payload", payload}, {"handler", handler}};
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "detail", g_variant_new_string(json::dump(detail).c_str()));
  // The call takes no ownership of its floating arguments (they stayed
  // behind, the whole payload, once per event): the reference is ours.
  auto arguments = Counted<GVariant>::sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(
      view_.get(), "return window.__vtShellRelay ? window.__vtShellRelay.deliver(detail) : false;", -1, arguments.get(),
      kShellWorld, nullptr, nullptr, &Access::event_taken,
      GlibOwned<EventHold>::give(std::make_unique<EventHold>(std::move(hold))));
}

void GtkShellWindow::run_script(ScriptWorld world, const std::string& body, std::function<void(Result<Json>)> done) {
  require_main_thread("run_script");
  if (closed()) {
    deps_.queue->post([done = std::move(done), text = closed_text()] { done(fail(text)); });
    return;
  }
  using Owner = GlibOwned<std::function<void(Result<Json>)>>;
  webkit_web_view_call_async_javascript_function(
      view_.get(), body.c_str(), -1, nullptr, world == ScriptWorld::Shell ? kShellWorld : nullptr, nullptr, nullptr,
      &Access::script_done, Owner::give(std::make_unique<std::function<void(Result<Json>)>>(std::move(done))));
}

Json GtkShellWindow::settings() const {
  require_main_thread("web_view_settings");
  Json out = Json::object();
  if (closed()) return out;
  WebKitSettings* s = webkit_web_view_get_settings(view_.get());
  out["enable-developer-extras"] = webkit_settings_get_enable_developer_extras(s) != FALSE;
  out["javascript-can-access-clipboard"] = webkit_settings_get_javascript_can_access_clipboard(s) != FALSE;
  out["enable-media-stream"] = webkit_settings_get_enable_media_stream(s) != FALSE;
  out["allow-file-access-from-file-urls"] = webkit_settings_get_allow_file_access_from_file_urls(s) != FALSE;
  out["allow-universal-access-from-file-urls"] = webkit_settings_get_allow_universal_access_from_file_urls(s) != FALSE;
  out["sandbox"] = webkit_web_context_get_sandbox_enabled(deps_.context.get()) != FALSE;
  auto features = Counted<WebKitFeatureList>::adopt(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features.get(), i);
    const char* id = webkit_feature_get_identifier(f);
    if (hinted_connection(id)) out[id] = webkit_settings_get_feature_enabled(s, f) != FALSE;
  }
  return out;
}

}  // namespace vt::shell::gtk
