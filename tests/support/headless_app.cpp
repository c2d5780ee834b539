#include "tests/support/headless_app.hpp"

#include <chrono>
#include <future>

#include "tests/support/fake_control_plane.hpp"

namespace vt::test {

HeadlessApp::HeadlessApp(shell::ShellContext ctx, const std::function<void(shell::Builder&)>& configure,
                         shell::RunEventFn on_event) {
  shell::Builder b;
  std::promise<void> ready;
  auto ready_f = ready.get_future();
  auto ready_p = std::make_shared<std::promise<void>>(std::move(ready));
  configure(b);
  auto backend = std::make_unique<shell::headless::HeadlessBackend>();
  backend_ = backend.get();
  auto app = b.build(std::move(ctx), std::move(backend));
  if (!app) throw std::runtime_error(app.error());
  handle_ = app->handle();
  loop_ = std::thread([app = std::move(*app), on_event, ready_p, ended = ended_]() mutable {
    app.run([&](const shell::AppHandle& h, shell::RunEvent ev) {
      if (ev == shell::RunEvent::Ready) ready_p->set_value();
      if (on_event) on_event(h, ev);
    });
    *ended = true;
  });
  ready_f.wait_for(std::chrono::seconds(10));
}

HeadlessApp::~HeadlessApp() {
  if (!*ended_) handle_.exit(0);
  if (loop_.joinable()) loop_.join();
}

bool HeadlessApp::wait_ended(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!*ended_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return *ended_;
}

shell::AccessEntry local_entry() {
  return shell::AccessEntry{std::nullopt, {*shell::Glob::compile("main")}, {}, std::nullopt};
}

shell::AccessEntry remote_entry(std::string_view pattern) {
  auto p = shell::UrlPattern::compile(pattern);
  if (!p) throw std::runtime_error(p.error());
  return shell::AccessEntry{*p, {*shell::Glob::compile("main")}, {}, std::nullopt};
}

shell::SetupFn open_main_window() {
  return [](const shell::AppHandle& app) -> Status {
    shell::WindowSpec desc;
    desc.label = "main";
    desc.url = "index.html";
    if (auto w = app.create_window(desc); !w) return fail(w.error());
    return {};
  };
}

bool wait_main_window(HeadlessApp& app) {
  // Ready can come before the setup's window is visible to page calls.
  return eventually([&] {
    bool found = false;
    app.backend().run_sync([&] { found = app.handle().get_window("main") != nullptr; });
    return found;
  });
}

}  // namespace vt::test
