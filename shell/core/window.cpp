// The entries of Window, shared by every backend.
#include "shell/core/app.hpp"
#include "shell/core/main_thread.hpp"
#include "shell/core/page_call.hpp"

namespace vt::shell {

void Window::require_main(std::string_view what) const {
  if (!on_main_thread()) abort_off_main_thread(what);
}

Status Window::require_open(std::string_view what) const {
  require_main(what);
  if (closed_) return fail(closed_text());
  return {};
}

Status Window::navigate(const std::string& url) {
  if (auto st = require_open("Window::navigate"); !st) return st;
  // App-relative paths resolve against the local origin, as in a web view.
  auto target = resolve_window_url(url, local_base_);
  if (!target) return std::unexpected(target.error());
  navigate_impl(*target);
  return {};
}

bool Window::is_minimized() const {
  require_main("Window::is_minimized");
  return !closed_ && is_minimized_impl();
}

bool Window::is_visible() const {
  require_main("Window::is_visible");
  return !closed_ && is_visible_impl();
}

Status Window::unminimize() {
  if (auto st = require_open("Window::unminimize"); !st) return st;
  unminimize_impl();
  return {};
}

Status Window::show() {
  if (auto st = require_open("Window::show"); !st) return st;
  show_impl();
  return {};
}

Status Window::set_focus() {
  if (auto st = require_open("Window::set_focus"); !st) return st;
  set_focus_impl();
  return {};
}

void Window::close() {
  require_main("Window::close");
  if (closed_) return;
  closed_ = true;
  close_impl();
}

}  // namespace vt::shell
