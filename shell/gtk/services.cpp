#include "shell/gtk/services.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string_view>

#include "runtime/log.hpp"
#include "runtime/url.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vt::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "veltrano_shell::gtk";
// A file manager that has not answered ShowItems by then counts as absent;
// the call runs on the caller's thread, which may be the main thread.
constexpr int kRevealTimeoutMs = 2000;

// The failure never quotes the address: it may carry a token in its query.
[[nodiscard]] Status launch_uri(const char* uri) {
  Error e;
  if (g_app_info_launch_default_for_uri(uri, nullptr, e.out()) == FALSE)
    return fail(e.text("the system handler failed"));
  return {};
}

std::string file_uri(const fs::path& path) {
  auto file = Ref<GFile>::adopt(g_file_new_for_path(path.c_str()));
  return OwnedText(g_file_get_uri(file.get())).str();
}

[[nodiscard]] Status show_items(const std::string& uri) {
  Error e;
  auto bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.out()));
  if (!bus) return fail(e.text("no session bus"));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // The call takes the floating arguments; the reply is ours.
  auto reply = Counted<GVariant>::adopt(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, e.out()));
  if (!reply) return fail(e.text("ShowItems failed"));
  return {};
}

// "*.png" matching PNG, png and Png alike.
std::string any_case_pattern(std::string_view ext) {
  std::string out = "*.";
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

GtkMessageType message_type(MessageKind k) {
  switch (k) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

// The open dialogs. Each is answered exactly once: by its response, by an
// automation answer, or as dismissed when the services end.
class GtkServices::Dialogs {
 public:
  // Runs once with the dialog's response id and, for file dialogs answered
  // by automation, the chosen path.
  using Answer = std::function<void(GtkWidget* dialog, int response, const std::optional<fs::path>& chosen)>;

  ~Dialogs() {
    if (!open_.empty()) require_main_thread("ending the dialogs");
    while (!open_.empty()) finish(open_.begin()->first, GTK_RESPONSE_DELETE_EVENT, std::nullopt);
  }

  void show(Ref<GtkWidget> dialog, bool is_file, Answer answer) {
    require_main_thread("dialog");
    std::uint64_t id = next_++;
    auto entry = std::make_unique<Entry>();
    entry->owner = this;
    entry->id = id;
    entry->is_file = is_file;
    entry->widget = std::move(dialog);
    entry->answer = std::move(answer);
    entry->response = Connection(entry->widget.get(), "response", callback(&Dialogs::on_response), entry.get());
    GtkWidget* w = entry->widget.get();
    open_.emplace(id, std::move(entry));
    gtk_window_present(GTK_WINDOW(w));
  }

  [[nodiscard]] Status answer(std::string_view title, bool is_file, int response,
                              const std::optional<fs::path>& chosen) {
    require_main_thread("dialog answer");
    for (const auto& [id, e] : open_) {
      if (e->is_file != is_file) continue;
      const char* t = gtk_window_get_title(GTK_WINDOW(e->widget.get()));
      if (t == nullptr || title != t) continue;
      finish(id, response, chosen);
      return {};
    }
    return fail("no open dialog titled `" + std::string(title) + "`");
  }

  // The open message dialog titled `title`, or nullptr.
  GtkWidget* message_titled(std::string_view title) const {
    require_main_thread("dialog lookup");
    for (const auto& [id, e] : open_) {
      if (e->is_file) continue;
      const char* t = gtk_window_get_title(GTK_WINDOW(e->widget.get()));
      if (t != nullptr && title == t) return e->widget.get();
    }
    return nullptr;
  }

 private:
  struct Entry {
    Dialogs* owner = nullptr;
    std::uint64_t id = 0;
    bool is_file = false;
    Ref<GtkWidget> widget;
    Answer answer;
    Connection response;
  };

  static void on_response(GtkDialog*, gint response, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    e->owner->finish(e->id, response, std::nullopt);
  }

  void finish(std::uint64_t id, int response, const std::optional<fs::path>& chosen) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    std::unique_ptr<Entry> e = std::move(it->second);
    open_.erase(it);
    e->response.disconnect();
    // The answer reads the dialog before it is destroyed.
    e->answer(e->widget.get(), response, chosen);
    gtk_widget_destroy(e->widget.get());
  }

  std::map<std::uint64_t, std::unique_ptr<Entry>> open_;
  std::uint64_t next_ = 1;
};

GtkServices::GtkServices(std::shared_ptr<MainQueue> queue)
    : queue_(std::move(queue)), dialogs_(std::make_shared<Dialogs>()) {}

GtkServices::~GtkServices() = default;

Status GtkServices::open_url(const std::string& url) {
  if (auto u = parse_url(url); !u) return fail("the address does not parse: " + u.error());
  return launch_uri(url.c_str());
}

Status GtkServices::open_path(const fs::path& path) { return launch_uri(file_uri(path).c_str()); }

Status GtkServices::reveal(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(path.string() + ": " + os_error_text(ENOENT));
  auto shown = show_items(file_uri(path));
  if (shown) return {};
  log::debug(kTarget, "ShowItems unavailable ({}), opening the folder instead", shown.error());
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return open_path(parent);
}

void GtkServices::message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) {
  std::weak_ptr<Dialogs> weak = dialogs_;
  // Posted even from the main thread: the answer never runs on the caller's stack.
  queue_->post([weak, desc = std::move(desc), done = std::move(done)]() mutable {
    auto dialogs = weak.lock();
    if (!dialogs) return done(std::nullopt);
    GtkWidget* raw = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(desc.kind),
                                            GTK_BUTTONS_NONE, "%s", desc.message.c_str());
    auto dialog = Ref<GtkWidget>::retain(raw);
    gtk_window_set_title(GTK_WINDOW(raw), desc.title.c_str());
    // A word longer than a line (a path without a break) wraps too:
    // otherwise the dialog grows as wide as it is, past the screen.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(raw));
    std::unique_ptr<GList, decltype(&g_list_free)> labels(gtk_container_get_children(GTK_CONTAINER(area)),
                                                          &g_list_free);
    // At any character, never at a space the text chose: a name's space
    // cannot start a line of its own.
    // Nor does a break add a hyphen the name does not hold.
    std::unique_ptr<PangoAttrList, decltype(&pango_attr_list_unref)> no_hyphens(pango_attr_list_new(),
                                                                                &pango_attr_list_unref);
    pango_attr_list_insert(no_hyphens.get(), pango_attr_insert_hyphens_new(FALSE));
    for (GList* l = labels.get(); l != nullptr; l = l->next) {
      if (!GTK_IS_LABEL(l->data)) continue;
      gtk_label_set_line_wrap_mode(GTK_LABEL(l->data), PANGO_WRAP_CHAR);
      gtk_label_set_attributes(GTK_LABEL(l->data), no_hyphens.get());
    }
    std::vector<std::string> buttons = desc.buttons.empty() ? std::vector<std::string>{"OK"} : desc.buttons;
    // Response ids are the button indexes; GTK's own ids are negative.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(raw), buttons[i].c_str(), static_cast<gint>(i));
    }
    const std::size_t count = buttons.size();
    if (desc.default_button && *desc.default_button < count) {
      const auto id = static_cast<gint>(*desc.default_button);
      gtk_dialog_set_default_response(GTK_DIALOG(raw), id);
      // Focused before the dialog is shown, so GTK keeps it there on map.
      if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(raw), id)) gtk_widget_grab_focus(b);
    }
    dialogs->show(std::move(dialog), false,
                  [done = std::move(done), count](GtkWidget*, int response, const std::optional<fs::path>&) {
                    if (response >= 0 && static_cast<std::size_t>(response) < count) {
                      done(static_cast<std::size_t>(response));
                    } else {
                      done(std::nullopt);
                    }
                  });
  });
}

void GtkServices::pick_folder(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  pick(Pick::Folder, std::move(desc), std::move(done));
}
void GtkServices::pick_open_file(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  pick(Pick::Open, std::move(desc), std::move(done));
}
void GtkServices::pick_save_file(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  pick(Pick::Save, std::move(desc), std::move(done));
}

void GtkServices::pick(Pick kind, FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  std::weak_ptr<Dialogs> weak = dialogs_;
  queue_->post([weak, kind, desc = std::move(desc), done = std::move(done)]() mutable {
    auto dialogs = weak.lock();
    if (!dialogs) return done(std::nullopt);
    GtkFileChooserAction action = kind == Pick::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : kind == Pick::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = kind == Pick::Folder ? "_Select" : kind == Pick::Save ? "_Save" : "_Open";
    GtkWidget* raw = gtk_file_chooser_dialog_new(desc.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 accept, GTK_RESPONSE_ACCEPT, nullptr);
    auto dialog = Ref<GtkWidget>::retain(raw);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(raw);
    for (const FileFilter& f : desc.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (desc.default_path) {
      std::error_code ec;
      const fs::path& p = *desc.default_path;
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (kind == Pick::Save) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    if (kind == Pick::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    dialogs->show(std::move(dialog), true,
                  [done = std::move(done)](GtkWidget* w, int response, const std::optional<fs::path>& chosen) {
                    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
                    if (chosen) return done(*chosen);
                    OwnedText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w)));
                    if (name.get() == nullptr) return done(std::nullopt);
                    done(fs::path(name.get()));
                  });
  });
}

Status GtkServices::answer_message(std::string_view title, std::optional<std::size_t> button) {
  int response = button ? static_cast<int>(*button) : GTK_RESPONSE_DELETE_EVENT;
  return dialogs_->answer(title, false, response, std::nullopt);
}

Status GtkServices::press_key(std::string_view title, unsigned keyval) {
  GtkWidget* w = dialogs_->message_titled(title);
  if (w == nullptr) return fail("no open dialog titled `" + std::string(title) + "`");
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw == nullptr) return fail("the dialog `" + std::string(title) + "` is not shown");
  GdkDisplay* display = gdk_window_get_display(gw);
  // The event owns a reference to its window and drops it when freed.
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> ev(gdk_event_new(GDK_KEY_PRESS), &gdk_event_free);
  ev->key.window = GDK_WINDOW(g_object_ref(gw));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  GdkKeymapKey* raw_keys = nullptr;
  gint n = 0;
  const bool mapped = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &raw_keys, &n);
  std::unique_ptr<GdkKeymapKey, decltype(&g_free)> keys(raw_keys, &g_free);
  if (mapped && n > 0) ev->key.hardware_keycode = static_cast<guint16>(keys.get()[0].keycode);
  gdk_event_set_device(ev.get(), gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  // Through GTK's own handling: focus widget, then the dialog's key bindings.
  gtk_main_do_event(ev.get());
  return {};
}

Result<ShownMessage> GtkServices::shown_message(std::string_view title) {
  GtkWidget* w = dialogs_->message_titled(title);
  if (w == nullptr) return fail("no open dialog titled `" + std::string(title) + "`");
  ShownMessage shown;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  gchar* text = nullptr;
  g_object_get(w, "message-type", &type, "text", &text, nullptr);
  shown.kind = type == GTK_MESSAGE_WARNING ? MessageKind::Warning
               : type == GTK_MESSAGE_ERROR ? MessageKind::Error
                                           : MessageKind::Info;
  shown.text = OwnedText(text).str();
  if (GdkWindow* gw = gtk_widget_get_window(w); gw != nullptr && gtk_widget_get_mapped(w)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw), &screen);
    shown.on_screen = frame.x >= screen.x && frame.y >= screen.y && frame.x + frame.width <= screen.x + screen.width &&
                      frame.y + frame.height <= screen.y + screen.height;
  }
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w));
  std::unique_ptr<GList, decltype(&g_list_free)> labels(gtk_container_get_children(GTK_CONTAINER(area)), &g_list_free);
  if (labels && GTK_IS_LABEL(labels->data)) {
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(labels->data));
    const std::string_view all = pango_layout_get_text(layout);
    for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
      auto* line = static_cast<PangoLayoutLine*>(l->data);
      const auto from = static_cast<std::size_t>(line->start_index);
      shown.drawn.emplace_back(all.substr(std::min(from, all.size()), static_cast<std::size_t>(line->length)));
    }
  }
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
  // Response ids are the button indexes.
  for (gint i = 0;; ++i) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), i);
    if (b == nullptr) break;
    shown.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
    if (b == focus) shown.focused = static_cast<std::size_t>(i);
  }
  return shown;
}

Status GtkServices::close_message(std::string_view title) {
  GtkWidget* w = dialogs_->message_titled(title);
  if (w == nullptr) return fail("no open dialog titled `" + std::string(title) + "`");
  gtk_window_close(GTK_WINDOW(w));
  return {};
}

Status GtkServices::answer_file(std::string_view title, std::optional<fs::path> path) {
  return dialogs_->answer(title, true, path ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL, path);
}

}  // namespace vt::shell::gtk
