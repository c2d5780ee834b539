#pragma once
// The shell core behind AppHandle. Backends call the `loop_*`, `page_*`,
// `window_*` and `scheme_*` entries; the application reaches it only
// through AppHandle.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/backend.hpp"

namespace vt::shell {

// Scheme of the local origin and its host; pages there count as local.
inline constexpr std::string_view kLocalScheme = "vtapp";
inline constexpr std::string_view kLocalHost = "localhost";

class Core : public std::enable_shared_from_this<Core> {
 public:
  struct Config {
    ShellContext context;
    std::vector<Plugin> plugins;
    std::map<std::string, SchemeHandler, std::less<>> schemes;
    std::map<std::type_index, std::shared_ptr<void>> state;
    CommandHandler handler;
    SetupFn setup;
  };

  Core(Config cfg, std::unique_ptr<Backend> backend);

  // --- for backends ---
  void loop_ready();
  void request_exit(int code);
  void window_closed(const std::string& label);
  // The main frame committed a new document: page listeners are dropped.
  void page_committed(const std::string& label);
  // The custom schemes to register (the local one included).
  std::vector<std::string> scheme_names() const;
  // Serves one request of a custom scheme off the main thread; `respond`
  // is called once, on the main thread.
  void scheme_request(std::string scheme, SchemeRequest req, std::function<void(SchemeResponse)> respond);
  bool is_local_url(std::string_view url) const;
  const ShellContext& context() const { return cfg_.context; }
  Backend& backend() { return *backend_; }

  // --- for AppHandle ---
  void invoke(Invocation call, Resolver done);
  Result<std::shared_ptr<Window>> create_window(WindowSpec desc);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  void emit(std::string_view event, const Json& payload);
  std::uint64_t listen(std::string event, EventListener fn);
  void unlisten(std::uint64_t id);
  std::shared_ptr<void> state(std::type_index t) const;
  void set_run_event_fn(RunEventFn fn) { on_event_ = std::move(fn); }
  int exit_code() const { return exit_code_; }
  void set_exit_signal_fd(int fd) { exit_signal_fd_ = fd; }
  int exit_signal_fd() const { return exit_signal_fd_; }

 private:
  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool core_command(const std::string& key, Invocation& call, Resolver& done);
  void emit_to_pages(const std::string* only_window, std::string_view event, const Json& payload);

  Config cfg_;
  std::unique_ptr<Backend> backend_;
  RunEventFn on_event_;
  int exit_code_ = 0;
  int exit_signal_fd_ = -1;
  bool exiting_ = false;
  bool ready_ = false;

  mutable std::mutex mu_;  // windows, listeners
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  struct NativeListener {
    std::string event;
    EventListener fn;
  };
  std::map<std::uint64_t, NativeListener> native_listeners_;
  struct PageListener {
    std::string window;
    std::string event;
    std::uint64_t handler;  // the page's own callback number
  };
  std::map<std::uint64_t, PageListener> page_listeners_;
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace vt::shell
