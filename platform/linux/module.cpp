#include "platform/module.hpp"

#include <dlfcn.h>

#include <utility>

namespace vt::platform {

namespace {

// dlerror's text is per thread but only valid until the next dl* call of
// that thread: read it at once.
std::string loader_error(std::string_view what) {
  const char* e = ::dlerror();
  return std::string(what) + ": " + (e != nullptr ? e : "unknown loader error");
}

}  // namespace

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

LoadedModule::LoadedModule(LoadedModule&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Result<void*> LoadedModule::symbol(const std::string& name) const {
  if (handle_ == nullptr) return fail("no module loaded");
  (void)::dlerror();
  void* at = ::dlsym(handle_, name.c_str());
  if (at == nullptr) return fail(loader_error("symbol " + name));
  return at;
}

Result<LoadedModule> load_module(const std::filesystem::path& file, ModuleLifetime lifetime) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (lifetime == ModuleLifetime::UntilExit) flags |= RTLD_NODELETE;
  (void)::dlerror();
  void* h = ::dlopen(file.c_str(), flags);
  if (h == nullptr) return fail(loader_error("cannot load " + file.string()));
  return LoadedModule(h);
}

}  // namespace vt::platform
