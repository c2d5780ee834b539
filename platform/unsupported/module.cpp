#include "platform/module.hpp"

#include <utility>

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

// No module is ever loaded here, so no handle is ever held.
LoadedModule::~LoadedModule() = default;
LoadedModule::LoadedModule(LoadedModule&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
LoadedModule& LoadedModule::operator=(LoadedModule&& o) noexcept {
  handle_ = std::exchange(o.handle_, nullptr);
  return *this;
}

Result<void*> LoadedModule::symbol(const std::string&) const { return unsupported::text("加载模块"); }

Result<LoadedModule> load_module(const std::filesystem::path&, ModuleLifetime) { return unsupported::text("加载模块"); }

}  // namespace vt::platform
