#include "shell/gtk/gtk_backend.hpp"

namespace vt::shell::gtk {

std::unique_ptr<Backend> make_backend() { return nullptr; }

}  // namespace vt::shell::gtk
