#pragma once
// Runs a shell application on the headless backend with its loop on a
// thread of its own (that thread is the "main thread"), for tests that
// call commands as a page would.
#include <functional>
#include <memory>
#include <thread>

#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"

namespace vt::test {

class HeadlessApp {
 public:
  // `configure` adds plugins, handlers and state to the builder.
  HeadlessApp(shell::ShellContext ctx, const std::function<void(shell::Builder&)>& configure,
              shell::RunEventFn on_event = {});
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  shell::headless::HeadlessBackend& backend() { return *backend_; }
  shell::AppHandle handle() const { return handle_; }
  // Waits until the loop ended (after exit), bounded.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  shell::headless::HeadlessBackend* backend_ = nullptr;
  shell::AppHandle handle_;
  std::thread loop_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// A setup step that opens the window "main" on the local start page.
shell::SetupFn open_main_window();
// Waits (bounded) until the app's "main" window can take page calls.
bool wait_main_window(HeadlessApp& app);

// A local-only entry for `window` "main", and one remote entry per pattern.
shell::AccessEntry local_entry();
shell::AccessEntry remote_entry(std::string_view pattern);

}  // namespace vt::test
