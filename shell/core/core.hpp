#pragma once
// The shell core behind AppHandle. Backends call the `loop_*`, `page_*`,
// `window_*`, `scheme_*` and `download_*` entries; the application reaches
// it only through AppHandle. Every access decision is made here: a backend
// hands over what its web view reports and delivers the answer.
//
// Thread rules: the entries marked "main thread" abort elsewhere, in every
// build type (see main_thread.hpp); the others may be called from any thread.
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
#include "shell/core/page_call.hpp"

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
  // Main thread.
  void loop_ready();
  void request_exit(int code);
  void window_closed(const std::string& label);
  // The main frame committed a new document: page listeners are dropped.
  void page_committed(const std::string& label);
  // The one entry of every page call (main thread): refused with the ACL text
  // unless `href` is of the origin the view last committed (a page speaks for
  // the origin it was loaded from, never for one it names), then the
  // pipeline with the committed address as the caller's page.
  void page_call(PageCall call, Resolver done);
  // A download failed: one record, the address in its loggable form.
  void download_failed(std::string_view url, std::string_view error) const;
  // The address as the shell's records show it (ShellContext::loggable_url).
  std::string loggable_url(std::string_view url) const;
  // Aborts naming `what` unless called on the main thread.
  void require_main_thread(std::string_view what) const;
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
  // Main thread.
  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(WindowSpec desc);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  void emit(std::string_view event, const Json& payload, EventHold hold = {});
  std::uint64_t listen(std::string event, EventListener fn);
  void unlisten(std::uint64_t id);
  std::shared_ptr<void> state(std::type_index t) const;
  void set_run_event_fn(RunEventFn fn) { on_event_ = std::move(fn); }
  int exit_code() const { return exit_code_; }
  void set_exit_signal_fd(int fd) { exit_signal_fd_ = fd; }
  int exit_signal_fd() const { return exit_signal_fd_; }

  // --- for the event plugin ---
  // A listener of the page in `window`, answered through the page's own
  // callback number `handler`; dropped when the window commits a new
  // document or closes.
  std::uint64_t listen_page(std::string window, std::string event, std::uint64_t handler);
  // Drops the listener `id` when it is one of `window`'s.
  void unlisten_page(std::string_view window, std::uint64_t id);
  // Emits to the page listeners of `window` only.
  void emit_to_window(const std::string& window, std::string_view event, const Json& payload);

 private:
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void emit_to_pages(const std::string* only_window, std::string_view event, const Json& payload, EventHold hold);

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
