// AppHandle, Builder and App: the application's side of the core, whose
// own definitions are in core.cpp.
#include "shell/core/app.hpp"

#include "shell/core/core.hpp"

namespace vt::shell {

// ---------------------------------------------------------------- AppHandle

Result<std::shared_ptr<Window>> AppHandle::create_window(WindowSpec desc) const {
  return core_->create_window(std::move(desc));
}
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const { return core_->get_window(label); }
void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_->backend().on_main_thread())
    fn();
  else
    core_->backend().post(std::move(fn));
}
bool AppHandle::on_main_thread() const { return core_->backend().on_main_thread(); }
void AppHandle::emit(std::string_view event, const Json& payload, EventHold hold) const {
  core_->emit(event, payload, std::move(hold));
}
std::uint64_t AppHandle::listen(std::string event, EventListener fn) const {
  return core_->listen(std::move(event), std::move(fn));
}
void AppHandle::unlisten(std::uint64_t id) const { core_->unlisten(id); }
DesktopServices& AppHandle::services() const { return core_->backend().services(); }
const PackageInfo& AppHandle::package() const { return core_->context().package; }
std::string AppHandle::scheme_base(std::string_view scheme) const { return core_->backend().scheme_base(scheme); }
void AppHandle::exit(int code) const {
  auto core = core_;
  run_on_main([core, code] { core->request_exit(code); });
}
void AppHandle::invoke(Invocation call, Resolver done) const { core_->invoke(std::move(call), std::move(done)); }
std::shared_ptr<void> AppHandle::state_erased(std::type_index t) const { return core_->state(t); }

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
  Core::Config cfg;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin p) {
  parts_->cfg.plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  parts_->cfg.schemes[std::move(scheme)] = std::move(handler);
  return *this;
}
Builder& Builder::manage_erased(std::type_index t, std::shared_ptr<void> v) {
  parts_->cfg.state.emplace(t, std::move(v));  // first instance per type stays
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  parts_->cfg.handler = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  parts_->cfg.setup = std::move(fn);
  return *this;
}

Result<App> Builder::build(ShellContext ctx, std::unique_ptr<Backend> backend) {
  if (!backend) return fail("no shell backend");
  parts_->cfg.context = std::move(ctx);
  auto core = std::make_shared<Core>(std::move(parts_->cfg), std::move(backend));
  if (auto st = core->backend().start(*core); !st) return std::unexpected(st.error());
  return App(std::move(core));
}

int App::run(RunEventFn on_event) {
  core_->set_run_event_fn(std::move(on_event));
  core_->backend().run_loop();
  return core_->exit_code();
}

}  // namespace vt::shell
