#include "shell/core/backend_module.hpp"

#include "platform/module.hpp"

namespace vt::shell {

namespace {

// The backend of a module, with the module held past the backend's end:
// members are destroyed in reverse order, the backend first.
class ModuleBackend final : public Backend {
 public:
  ModuleBackend(platform::LoadedModule module, std::unique_ptr<Backend> inner)
      : module_(std::move(module)), inner_(std::move(inner)) {}

  [[nodiscard]] Status start(Core& core) override { return inner_->start(core); }
  void run_loop() override { inner_->run_loop(); }
  void quit() override { inner_->quit(); }
  void post(std::function<void()> fn) override { inner_->post(std::move(fn)); }
  bool on_main_thread() const override { return inner_->on_main_thread(); }
  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) override {
    return inner_->create_window(desc);
  }
  std::string scheme_base(std::string_view scheme) const override { return inner_->scheme_base(scheme); }
  DesktopServices& services() override { return inner_->services(); }
  void deliver_page_event(Window& window, std::string_view event, const Json& payload, std::uint64_t handler,
                          EventHold hold) override {
    inner_->deliver_page_event(window, event, payload, handler, std::move(hold));
  }

 private:
  platform::LoadedModule module_;
  std::unique_ptr<Backend> inner_;
};

}  // namespace

Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& file) {
  // The GTK stack cannot be unloaded once it ran.
  auto module = platform::load_module(file, platform::ModuleLifetime::UntilExit);
  if (!module) return std::unexpected(module.error());
  auto at = module->symbol(kBackendFactorySymbol);
  if (!at) return fail(file.string() + ": " + at.error());
  std::unique_ptr<Backend> inner;
  reinterpret_cast<decltype(&vt_shell_backend_factory)> (*at)(&inner);
  if (!inner) return fail(file.string() + ": its factory made no backend");
  return std::make_unique<ModuleBackend>(std::move(*module), std::move(inner));
}

}  // namespace vt::shell
