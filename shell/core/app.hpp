#pragma once
// The shell core: application builder, cross-thread application handle,
// windows, managed state, event bus, command pipeline and custom schemes.
// Backends (headless, GTK) only deliver messages and render; every decision
// is made here.
//
// Thread rules:
// - The main thread runs the backend's loop, the setup step, run events,
//   window hooks and synchronous command handlers.
// - AppHandle is cheap to copy and usable from any thread; window methods
//   marshal to the main thread themselves.
// - Nothing the main thread waits for may itself wait for the main thread.
#include <boost/asio/awaitable.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "shell/core/acl.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/resolver.hpp"
#include "shell/core/services.hpp"

namespace vt::shell {

using Json = nlohmann::json;

class Core;
class AppHandle;
class Window;

enum class RunEvent { Ready, ExitRequested, Exit };
enum class LoadEvent { Started, Finished };

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  std::filesystem::path destination;  // the hook may change it
  bool success = false;               // Finished only
};

using NavigationHook = std::function<bool(const std::string& url)>;
using PageLoadHook = std::function<void(Window& window, const std::string& url, LoadEvent event)>;
using DownloadHook = std::function<bool(Window& window, DownloadEvent& event)>;

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // An absolute URL, or a path relative to the local origin ("index.html").
  std::string url;
  // Run in the main frame of every page, at document start.
  std::vector<std::string> init_scripts;
  NavigationHook on_navigation;
  // True for an address `on_navigation` sends elsewhere instead of loading
  // it. A page's navigations to such addresses meet the hook once per user
  // action and once per page load; the rest are dropped. Unset: every
  // navigation meets the hook.
  NavigationHook leaves_window;
  PageLoadHook on_page_load;
  DownloadHook on_download;
};

// A window. Queries and actions must run on the main thread (every backend
// aborts elsewhere); use AppHandle::on_main from other threads.
//
// The entries are the same for every backend: they check the thread and
// whether the window is closed, and resolve the address, once here; a
// backend implements the `*_impl` steps, which only ever see an open window.
// A closed window refuses every action with "the window `{label}` is
// closed" and is neither visible nor minimized.
class Window {
 public:
  virtual ~Window() = default;
  const std::string& label() const { return label_; }

  virtual std::string url() const = 0;  // last committed page address
  // An absolute URL, or a path relative to the local origin.
  [[nodiscard]] Status navigate(const std::string& url);
  bool is_minimized() const;
  bool is_visible() const;
  [[nodiscard]] Status unminimize();
  [[nodiscard]] Status show();
  [[nodiscard]] Status set_focus();
  // Idempotent: the first call releases the window and tells the core.
  void close();
  // When the window was first shown on screen (mapped); nullopt before
  // that and on a backend without a screen.
  virtual std::optional<std::chrono::steady_clock::time_point> shown_at() const { return std::nullopt; }

 protected:
  // `local_base`: the local origin as the backend serves it ("vtapp://localhost/").
  Window(std::string label, std::string local_base) : label_(std::move(label)), local_base_(std::move(local_base)) {}
  bool closed() const { return closed_; }
  // "the window `{label}` is closed": what a closed window answers.
  std::string closed_text() const { return "the window `" + label_ + "` is closed"; }

  // The backend's main thread: the entries abort elsewhere.
  virtual bool on_main_thread() const = 0;
  // `url` is absolute.
  virtual void navigate_impl(const std::string& url) = 0;
  virtual bool is_minimized_impl() const = 0;
  virtual bool is_visible_impl() const = 0;
  virtual void unminimize_impl() = 0;
  virtual void show_impl() = 0;
  virtual void set_focus_impl() = 0;
  // Once, with the window already marked closed: release what it holds and
  // tell the core (Core::window_closed).
  virtual void close_impl() = 0;

 private:
  void require_main(std::string_view what) const;
  [[nodiscard]] Status require_open(std::string_view what) const;

  std::string label_;
  std::string local_base_;
  bool closed_ = false;
};

// A call from a page, after it was delivered by a backend.
struct Invocation {
  std::string command;  // key as called
  Json args;            // the argument object
  CallOrigin origin;
};

// What a plugin command sees.
struct PluginCall {
  std::string command;  // the command part of "plugin.command"
  Json args;
  CallOrigin origin;
  CallScopes scopes;
};

using PluginCommand = std::function<void(const AppHandle& app, PluginCall call, Resolver done)>;

struct Plugin {
  std::string name;  // key prefix: "opener" for "opener.open_url"
  std::map<std::string, PluginCommand, std::less<>> commands;
};

// The application's own command handler: false = not a command it knows
// (the Resolver is then untouched and the shell answers "not found").
using CommandHandler = std::function<bool(const AppHandle& app, Invocation& call, Resolver& done)>;

struct SchemeRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window;  // label of the requesting window, may be empty
};

// A response body produced in chunks, for bodies too large to hold whole
// (a proxied file). The backend pulls one chunk at a time, on the async
// runtime, and asks for the next only once the previous one was handed on,
// so the producer runs at the page's pace with bounded memory.
//
// `next` answers the next chunk; an empty chunk ends the body; an error ends
// it early (the page sees a cut body). The backend drops the stream when the
// body ended or the page went away; the producer's destructor then runs, on
// any thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> next() = 0;
};

// What a backend pulls: the next chunk of `body`, an exception of the
// producer taken as its error.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> pull_chunk(BodyStream& body);

struct SchemeResponse {
  int status = 200;
  // The Content-Type unless `headers` name one; empty: none is sent.
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole body, unless `stream` is set
  std::shared_ptr<BodyStream> stream;
  std::optional<std::uint64_t> length;  // of a streamed body, when known

  using Headers = std::vector<std::pair<std::string, std::string>>;
  static SchemeResponse whole(int status, std::string mime, std::string body, Headers headers = {}) {
    return {status, std::move(mime), std::move(headers), std::move(body), nullptr, std::nullopt};
  }
  static SchemeResponse streamed(int status, std::string mime, std::shared_ptr<BodyStream> body,
                                 std::optional<std::uint64_t> length = std::nullopt, Headers headers = {}) {
    return {status, std::move(mime), std::move(headers), {}, std::move(body), length};
  }
};

// The headers a response reaches the page with: its own, without any empty
// Content-Type, and a Content-Type from `mime` when they name none.
std::vector<std::pair<std::string, std::string>> page_headers(const SchemeResponse& r);

// Runs on the async runtime (never on the main thread); the response is
// delivered to the web view on the main thread.
using SchemeHandler = std::function<boost::asio::awaitable<SchemeResponse>(AppHandle app, SchemeRequest req)>;

using SetupFn = std::function<Status(const AppHandle& app)>;
// The form of an address that may reach the log (no secret of the
// application's in it). Any thread.
using LoggableUrlFn = std::function<std::string(std::string_view url)>;
using RunEventFn = std::function<void(const AppHandle& app, RunEvent ev)>;
using EventListener = std::function<void(const Json& payload)>;
// Held for an emitted event until every page it went to has taken it (or
// never can: its window closed, the loop ended); the last copy dropped says
// so. An emitter that must not outrun the pages watches its release.
using EventHold = std::shared_ptr<const void>;

struct PackageInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
};

// What the shell takes from the generated application context.
struct ShellContext {
  PackageInfo package;
  Authority authority;
  EmbeddedAssets assets;
  // Page-side API scripts run in the main world of every page.
  std::vector<std::string_view> global_scripts;
  // 32x32 RGBA, rows top to bottom.
  std::span<const std::uint8_t> window_icon;
  // How the shell's own records show an address; the application knows
  // which of its addresses carry secrets. Unset: scheme, host and port only.
  LoggableUrlFn loggable_url;
  // Settings of the shell's plugins by plugin name (the updater's endpoints
  // and key); a plugin without an entry runs on its defaults.
  std::map<std::string, Json, std::less<>> plugin_settings;
};

class Backend;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  explicit operator bool() const { return core_ != nullptr; }

  // Main thread only (aborts elsewhere).
  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(WindowSpec desc) const;
  std::shared_ptr<Window> get_window(std::string_view label) const;

  // Runs `fn` on the main thread (in place when already there).
  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;
  // Awaitable form for runtime tasks: resumes with fn's result.
  template <class F>
  auto on_main(F fn) const -> boost::asio::awaitable<decltype(fn())>;

  // Emits to every page listener of every window and every native listener.
  // `hold` is kept until the pages have taken the event (see EventHold).
  void emit(std::string_view event, const Json& payload, EventHold hold = {}) const;
  std::uint64_t listen(std::string event, EventListener fn) const;
  void unlisten(std::uint64_t id) const;

  // Managed state by type (one instance per type).
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  DesktopServices& services() const;
  const PackageInfo& package() const;
  // The base address the backend really serves for a custom scheme.
  std::string scheme_base(std::string_view scheme) const;

  // Ends the loop: the run events ExitRequested and Exit follow.
  void exit(int code = 0) const;

  // The one pipeline of every page call: access check, then a shell plugin
  // command, then the application's handler, else "not found".
  void invoke(Invocation call, Resolver done) const;

  Core& core() const { return *core_; }

 private:
  std::shared_ptr<void> state_erased(std::type_index t) const;
  std::shared_ptr<Core> core_;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin p);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  Builder& invoke_handler(CommandHandler h);
  Builder& setup(SetupFn fn);

  // Fails when the backend cannot start (no display, ...).
  [[nodiscard]] Result<App> build(ShellContext ctx, std::unique_ptr<Backend> backend);

 private:
  Builder& manage_erased(std::type_index t, std::shared_ptr<void> v);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the loop on the calling (main) thread; returns the exit code after
  // the Exit event was handled.
  int run(RunEventFn on_event);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vt::shell

#include "shell/core/app_inl.hpp"
