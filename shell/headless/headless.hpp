#pragma once
// The headless backend: the same core with no display. A window is a record
// of its URL, scripts and hooks; `navigate` runs the navigation and page-load
// hooks exactly as the GTK backend does. Tests drive pages through
// `page_invoke` (the core's page-call entry, origin check included) and
// answer dialogs and the opener from a script.
//
// Thread rules: the thread that calls run_loop is the main thread; window
// queries and actions abort elsewhere, as in the GTK backend. The test entry
// points (page_invoke, fetch, download, ...) may be called from any other
// thread; they post to the main thread and wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "shell/core/backend.hpp"
#include "shell/core/core.hpp"

namespace vt::shell::headless {

// How one scripted message dialog answers, as a user would: a button, or
// closed (the close button or Escape), now or after a delay; or never, so
// it stays open until answer_open_message or the end of the services.
struct MessageScript {
  enum class Kind { Press, Dismiss, Never };
  Kind kind = Kind::Dismiss;
  std::size_t button = 0;              // Press
  std::chrono::milliseconds delay{0};  // Press and Dismiss

  static MessageScript press(std::size_t button, std::chrono::milliseconds delay = {}) {
    return {Kind::Press, button, delay};
  }
  static MessageScript dismiss(std::chrono::milliseconds delay = {}) { return {Kind::Dismiss, 0, delay}; }
  static MessageScript never() { return {Kind::Never, 0, {}}; }
};

// Records every service call and answers from queued replies.
//
// Message dialogs answer on a thread of the services' own, never on the
// caller's stack, each exactly once: those still open when the services end
// are answered as dismissed.
class ScriptedServices final : public DesktopServices {
 public:
  struct Call {
    std::string what;  // "open_url", "open_path", "reveal", "message", "pick_folder", ...
    std::string arg;   // URL, path or dialog title/message
  };

  ScriptedServices() = default;
  ~ScriptedServices() override;
  ScriptedServices(const ScriptedServices&) = delete;
  ScriptedServices& operator=(const ScriptedServices&) = delete;

  [[nodiscard]] Status open_url(const std::string& url) override;
  [[nodiscard]] Status open_path(const std::filesystem::path& path) override;
  [[nodiscard]] Status reveal(const std::filesystem::path& path) override;
  void message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) override;
  void pick_folder(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_open_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void pick_save_file(FileDialog desc, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Script. Opener calls succeed unless `open_failure` is set. Message
  // dialogs take the queued scripts in order, then the fallback (dismissed
  // at once unless set).
  void set_open_failure(std::optional<std::string> text);
  void queue_message_answer(std::optional<std::size_t> button);  // pressed or dismissed at once
  void queue_message(MessageScript script);
  void set_message_fallback(MessageScript script);
  void queue_path_answer(std::optional<std::filesystem::path> path);

  std::vector<Call> calls() const;
  // Every message dialog as it was shown, in order.
  std::vector<MessageDialog> messages() const;
  // Dialogs shown and not answered yet.
  std::size_t open_messages() const;
  // Answers the oldest open dialog that waits for no delay (a "never" one);
  // fails when there is none.
  [[nodiscard]] Status answer_open_message(std::optional<std::size_t> button);
  // Answers every open dialog as dismissed and stops the answering thread;
  // later dialogs are dismissed at once. Called by the backend before it
  // goes; idempotent.
  void end();

 private:
  struct OpenMessage {
    std::uint64_t id = 0;
    std::optional<std::chrono::steady_clock::time_point> due;  // none: waits for answer_open_message
    std::optional<std::size_t> answer;
    std::function<void(std::optional<std::size_t>)> done;
  };

  void record(std::string what, std::string arg);
  std::optional<std::filesystem::path> next_path();
  void answer_loop();

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> open_failure_;
  std::deque<MessageScript> message_scripts_;
  MessageScript message_fallback_ = MessageScript::dismiss();
  std::deque<std::optional<std::filesystem::path>> path_answers_;
  std::vector<MessageDialog> messages_;
  std::vector<OpenMessage> open_;  // in the order shown
  std::uint64_t next_id_ = 0;
  bool ended_ = false;
  std::condition_variable wake_;
  std::thread answerer_;  // started with the first dialog
};

class HeadlessWindow;

// What a page receives for one request of a custom scheme.
struct Fetched {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as the page gets them (page_headers)
  std::string body;                                          // the whole body, or a streamed one's chunks joined
  std::size_t chunks = 0;                                    // chunks pulled from a streamed body; 0 for a whole one
  bool cut = false;                                          // a streamed body ended by an error
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  [[nodiscard]] Status start(Core& core) override;
  void run_loop() override;
  void quit() override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowSpec& desc) override;
  std::string scheme_base(std::string_view scheme) const override;
  DesktopServices& services() override { return services_; }
  // The record is the delivery: the hold is dropped at once.
  void deliver_page_event(Window& window, std::string_view event, const Json& payload, std::uint64_t handler,
                          EventHold hold) override;

  // --- test entry points (not on the main thread) ---
  ScriptedServices& scripted() { return services_; }
  // Page calls go through Core::page_call, as the GTK relay's do, and wait
  // for the answer. ok: resolved value; error: the rejection value.
  //
  // A call from the page `window` shows now (its href is the address the
  // window committed).
  [[nodiscard]] std::expected<Json, Json> page_invoke(const std::string& window, const std::string& command, Json args);
  // A call from a page at `page_url` in `window`, as if the window had
  // committed that address (no navigation hook runs; the window need not
  // exist): for access tables over many page addresses.
  [[nodiscard]] std::expected<Json, Json> page_invoke_from(const std::string& window, const std::string& page_url,
                                                           const std::string& command, Json args);
  // A call from the page `window` shows whose message claims `href`, as a
  // page tampering with what its relay reads would send it.
  [[nodiscard]] std::expected<Json, Json> page_invoke_claiming(const std::string& window, const std::string& href,
                                                               const std::string& command, Json args);
  // A request of a custom scheme as a page of `window` would make it; a
  // streamed body is pulled to its end.
  Fetched fetch(const std::string& window, const std::string& url);
  // Navigates `window` as a page would (link click): runs the hooks. An
  // absolute address reaches the navigation hook as written, parsable or
  // not; a path is taken relative to the local origin.
  [[nodiscard]] Status navigate(const std::string& window, const std::string& url);
  // A main-frame response of `url` that the view cannot show, as the GTK
  // backend meets it: the navigation hook first (an address it keeps out is
  // not saved), then the download hook. With `failure` the transfer then
  // fails with that text (logged as the GTK backend logs it). Returns the
  // destination the hook chose (empty: the default), nullopt when nothing
  // was saved.
  std::optional<std::filesystem::path> download(const std::string& window, const std::string& url,
                                                std::optional<std::string> failure = std::nullopt);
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
  // Hands one call to Core::page_call on the main thread and waits.
  // `committed`: the window's own address when not given; `href`: the
  // committed address when not given.
  [[nodiscard]] std::expected<Json, Json> call_page(const std::string& window, std::optional<std::string> committed,
                                                    std::optional<std::string> href, const std::string& command,
                                                    Json args);

  Core* core_ = nullptr;
  ScriptedServices services_;
  platform::UniqueFd wake_;  // eventfd that wakes the loop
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

  const WindowSpec& desc() const { return window_desc_; }
  // Test knobs, any thread.
  void set_minimized(bool v) { minimized_ = v; }
  void set_visible(bool v) { visible_ = v; }
  bool focused() const { return focused_; }
  // Every address the window committed, in order.
  std::vector<std::string> history() const;

 private:
  friend class HeadlessBackend;
  bool on_main_thread() const override;
  void navigate_impl(const std::string& url) override;
  bool is_minimized_impl() const override { return minimized_; }
  bool is_visible_impl() const override { return visible_; }
  void unminimize_impl() override { minimized_ = false; }
  void show_impl() override { visible_ = true; }
  void set_focus_impl() override { focused_ = true; }
  void close_impl() override;

  // The navigation hook, then the commit unless the hook refused.
  void follow(const std::string& url);
  void commit(const std::string& url);

  HeadlessBackend& backend_;
  Core& core_;
  WindowSpec window_desc_;
  mutable std::mutex mu_;
  std::string url_;
  std::vector<std::string> history_;
  std::atomic<bool> minimized_{false};
  std::atomic<bool> visible_{true};
  std::atomic<bool> focused_{false};
};

}  // namespace vt::shell::headless
