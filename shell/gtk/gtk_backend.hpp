#pragma once
// The GTK backend: GtkWindow + WebKitWebView (webkit2gtk-4.1).
//
// Page calls: a main-world stub sends each call as a DOM event; a relay in
// the isolated script world "vtshell" reads location.href itself and posts
// to a reply-capable message handler that exists only in that world. The
// backend hands the call with the view's last committed address to
// Core::page_call, which refuses an href of another origin and runs the
// pipeline.
//
// This header needs no GTK headers; everything below runs on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/backend.hpp"

namespace vt::shell::gtk {

// Fails later, in Backend::start, when no display can be opened.
std::unique_ptr<Backend> make_backend();

// --- automation of a running GTK shell (diagnostics, end-to-end tests) ---

enum class ScriptWorld { Page, Shell };

// Runs `body` as the body of an async function in the top frame of the page
// `window` shows, in the page's own world or the shell's isolated one, and
// hands over its JSON-encoded result (a rejection or exception as the error
// text). `window` must be a window of this backend. `done` runs later, once.
void run_script(Window& window, ScriptWorld world, std::string body, std::function<void(Result<Json>)> done);

// The security-relevant web-view settings of `window`, by property name.
Json web_view_settings(Window& window);

// Presses button `button` (nullopt: closes the dialog) of the open message
// dialog titled `title`; fails when no such dialog is open.
[[nodiscard]] Status answer_message_dialog(DesktopServices& services, std::string_view title,
                                           std::optional<std::size_t> button);
// What the open message dialog titled `title` shows, as GTK holds it.
struct ShownMessage {
  MessageKind kind = MessageKind::Info;
  std::string text;
  std::vector<std::string> buttons;    // labels, left to right
  std::optional<std::size_t> focused;  // the button with the keyboard focus
  bool on_screen = false;              // shown, and wholly inside its monitor
  std::vector<std::string> drawn;      // the text's lines as drawn, wrapped ones apart
};
[[nodiscard]] Result<ShownMessage> shown_message_dialog(DesktopServices& services, std::string_view title);
// What a user does to an open message dialog besides clicking a button:
// a key (Escape, Return) or the window's close button. The dialog answers
// through GTK's own handling of it.
enum class DialogGesture { Escape, Return, CloseWindow };
[[nodiscard]] Status gesture_message_dialog(DesktopServices& services, std::string_view title, DialogGesture gesture);
// Accepts `path` in (nullopt: cancels) the open file dialog titled `title`.
[[nodiscard]] Status answer_file_dialog(DesktopServices& services, std::string_view title,
                                        std::optional<std::filesystem::path> path);

}  // namespace vt::shell::gtk
