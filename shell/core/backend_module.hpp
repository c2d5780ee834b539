#pragma once
// Backends built as shared modules, loaded only when chosen: the GTK
// backend's libraries (GTK, WebKitGTK and what they pull in) are then mapped
// by no client that runs without a window.
//
// A backend module exports one factory with C linkage, declared here so
// that the module's definition is checked against it. The module is built
// from the same tree as the client and binds to the client's own copies of
// the core, runtime and platform code (the client exports every name the
// module's dynamic symbol table has), so there is one core, one runtime and
// one log in the process.
//
// Thread rules: load on the main thread before Builder::build.
#include <filesystem>
#include <memory>

#include "runtime/error.hpp"
#include "shell/core/backend.hpp"

extern "C" {
// Stores a new backend in `*out`.
void vt_shell_backend_factory(std::unique_ptr<vt::shell::Backend>* out);
}

namespace vt::shell {

inline constexpr char kBackendFactorySymbol[] = "vt_shell_backend_factory";
// The GTK backend's module, beside the client's executable.
inline constexpr char kGtkBackendModule[] = "libvt_shell_gtk.so";

// Loads `file` and makes its backend. The backend holds the module: it is
// released after the backend is destroyed. The failure names the file and
// what the loader found missing.
[[nodiscard]] Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& file);

}  // namespace vt::shell
