// The GTK backend's module entry: the one symbol the client looks up.
#include "shell/core/backend_module.hpp"
#include "shell/gtk/gtk_backend.hpp"

extern "C" [[gnu::visibility("default")]] void vt_shell_backend_factory(std::unique_ptr<vt::shell::Backend>* out) {
  *out = vt::shell::gtk::make_backend();
}
