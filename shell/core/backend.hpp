#pragma once
// What a backend provides to the core. Backends deliver messages and render;
// they make no access decision.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "shell/core/app.hpp"

namespace vt::shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Once, from Builder::build on the main thread, before the loop runs.
  [[nodiscard]] virtual Status start(Core& core) = 0;
  // Runs the main loop on the calling thread until quit(); calls
  // Core::loop_ready once when the loop is ready to serve.
  virtual void run_loop() = 0;
  virtual void quit() = 0;
  // Queues `fn` to run on the main thread; callable from any thread, also
  // after the loop ended (the function is then dropped).
  virtual void post(std::function<void()> fn) = 0;
  // True on the thread that runs (or will run) the loop; the core's "main
  // thread only" checks ask this. Any thread.
  virtual bool on_main_thread() const = 0;

  // `desc.url` is absolute: the core resolved it (main thread).
  [[nodiscard]] virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) = 0;
  virtual std::string scheme_base(std::string_view scheme) const = 0;
  virtual DesktopServices& services() = 0;
  // Hands one event to the page callback `handler` of `window` (main thread),
  // keeping `hold` until the page has taken it.
  virtual void deliver_page_event(Window& window, std::string_view event, const Json& payload, std::uint64_t handler,
                                  EventHold hold) = 0;
};

}  // namespace vt::shell
