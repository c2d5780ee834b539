#pragma once
// The headless backend: the same core with no display. A window is a record
// of its URL, scripts and hooks; `navigate` runs the navigation and page-load
// hooks exactly as the GTK backend does. Tests drive pages through
// `page_invoke` and answer dialogs and the opener from a script.
//
// Thread rules: the thread that calls run_loop is the main thread. The test
// entry points (page_invoke, fetch, download) may be called from any other
// thread; they post to the main thread and wait.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/backend.hpp"
#include "shell/core/core.hpp"

namespace vt::shell::headless {

// Records every service call and answers from queued replies.
class ScriptedServices final : public DesktopServices {
 public:
  struct Call {
    std::string what;  // "open_url", "open_path", "reveal", "message", "pick_folder", ...
    std::string arg;   // URL, path or dialog title/message
  };

  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;
  Status reveal(const std::filesystem::path& path) override;
  void message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) override;
  void pick_folder(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_open_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_save_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Script. Opener calls succeed unless `open_failure` is set; a dialog with
  // no queued answer is dismissed.
  void set_open_failure(std::optional<std::string> text);
  void queue_message_answer(std::optional<std::size_t> button);
  void queue_path_answer(std::optional<std::filesystem::path> path);

  std::vector<Call> calls() const;

 private:
  void record(std::string what, std::string arg);
  std::optional<std::filesystem::path> next_path();

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> open_failure_;
  std::deque<std::optional<std::size_t>> message_answers_;
  std::deque<std::optional<std::filesystem::path>> path_answers_;
};

class HeadlessWindow;

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  Status start(Core& core) override;
  void run_loop() override;
  void quit() override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) override;
  std::string scheme_base(std::string_view scheme) const override;
  DesktopServices& services() override { return services_; }
  void deliver_page_event(Window& window, std::string_view event, const Json& payload, std::uint64_t handler) override;

  // --- test entry points (not on the main thread) ---
  ScriptedServices& scripted() { return services_; }
  // A call from the page currently shown in `window`; waits for the answer.
  // ok: resolved value; error: the rejection value.
  std::expected<Json, Json> page_invoke(const std::string& window, const std::string& command, Json args);
  // Same, but claims an arbitrary page address (a page the window shows).
  std::expected<Json, Json> page_invoke_from(const std::string& window, const std::string& page_url,
                                             const std::string& command, Json args);
  // A request of a custom scheme as a page of `window` would make it.
  SchemeResponse fetch(const std::string& window, const std::string& url);
  // Navigates `window` as a page would (link click): runs the hooks.
  Status navigate(const std::string& window, const std::string& url);
  // A download started by the page; returns the destination the hook chose
  // (nullopt when the hook refused it).
  std::optional<std::filesystem::path> download(const std::string& window, const std::string& url);
  // Events delivered to page listeners: (window, event, payload, handler).
  struct Delivered {
    std::string window;
    std::string event;
    Json payload;
    std::uint64_t handler;
  };
  std::vector<Delivered> delivered() const;
  // Closes a window as the user would.
  void close_window(const std::string& label);
  // Runs `fn` on the main thread and waits for it.
  void run_sync(std::function<void()> fn);

 private:
  friend class HeadlessWindow;
  std::shared_ptr<HeadlessWindow> find(const std::string& label);

  Core* core_ = nullptr;
  ScriptedServices services_;
  int wake_fd_ = -1;
  std::thread::id main_id_;
  bool main_known_ = false;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
  std::vector<Delivered> delivered_;
};

// Window record of the headless backend.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, Core& core, WindowSpec desc);

  std::string url() const override;
  Status navigate(const std::string& url) override;
  bool is_minimized() const override { return minimized_; }
  bool is_visible() const override { return visible_; }
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  void close() override;

  const WindowSpec& desc() const { return spec_; }
  // Test knobs.
  void set_minimized(bool v) { minimized_ = v; }
  void set_visible(bool v) { visible_ = v; }
  bool focused() const { return focused_; }
  // Every address the window committed, in order.
  std::vector<std::string> history() const;

 private:
  friend class HeadlessBackend;
  void commit(const std::string& url);

  HeadlessBackend& backend_;
  Core& core_;
  WindowSpec spec_;
  mutable std::mutex mu_;
  std::string url_;
  std::vector<std::string> history_;
  bool minimized_ = false;
  bool visible_ = true;
  bool focused_ = false;
  bool closed_ = false;
};

}  // namespace vt::shell::headless
