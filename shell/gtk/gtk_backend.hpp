#pragma once
// The GTK backend: GtkWindow + WebKitWebView (webkit2gtk-4.1).
#include <memory>

#include "shell/core/backend.hpp"

namespace vt::shell::gtk {

// Fails later, in Backend::start, when no display can be opened.
std::unique_ptr<Backend> make_backend();

}  // namespace vt::shell::gtk
