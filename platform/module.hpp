#pragma once
// A shared module loaded at run time, unloaded when its handle goes.
//
// Modules are opened with every symbol bound at once (a missing one fails
// the open, not a later call) and their symbols kept to themselves. A
// module whose libraries cannot be unloaded once they ran (the GTK stack
// registers types and exit handlers) is opened to stay until exit; its
// handle is then released on destruction but the code stays mapped.
//
// Thread rules: any thread; a handle is owned by one thread at a time.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt::platform {

enum class ModuleLifetime { Unloadable, UntilExit };

class LoadedModule {
 public:
  LoadedModule() = default;
  ~LoadedModule();
  LoadedModule(LoadedModule&& o) noexcept;
  LoadedModule& operator=(LoadedModule&& o) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  // The address of `name`; fails with the loader's text when it is absent.
  [[nodiscard]] Result<void*> symbol(const std::string& name) const;

 private:
  friend Result<LoadedModule> load_module(const std::filesystem::path&, ModuleLifetime);
  explicit LoadedModule(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Loads the module at `file`; the failure is the loader's own text (it
// names the file and, for a missing library or symbol, that one).
[[nodiscard]] Result<LoadedModule> load_module(const std::filesystem::path& file, ModuleLifetime lifetime);

}  // namespace vt::platform
