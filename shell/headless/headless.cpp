#include "shell/headless/headless.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "platform/signals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/url.hpp"

namespace vt::shell::headless {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- services

void ScriptedServices::record(std::string what, std::string arg) {
  std::lock_guard lk(mu_);
  calls_.push_back(Call{std::move(what), std::move(arg)});
}

Status ScriptedServices::open_url(const std::string& url) {
  record("open_url", url);
  std::lock_guard lk(mu_);
  if (open_failure_) return fail(*open_failure_);
  return {};
}
Status ScriptedServices::open_path(const fs::path& path) {
  record("open_path", path.string());
  std::lock_guard lk(mu_);
  if (open_failure_) return fail(*open_failure_);
  return {};
}
Status ScriptedServices::reveal(const fs::path& path) {
  record("reveal", path.string());
  std::lock_guard lk(mu_);
  if (open_failure_) return fail(*open_failure_);
  return {};
}

ScriptedServices::~ScriptedServices() { end(); }

void ScriptedServices::message(MessageDialog desc, std::function<void(std::optional<std::size_t>)> done) {
  record("message", desc.title + "\n" + desc.message);
  std::unique_lock lk(mu_);
  messages_.push_back(std::move(desc));
  MessageScript script = message_fallback_;
  if (!message_scripts_.empty()) {
    script = message_scripts_.front();
    message_scripts_.pop_front();
  }
  if (ended_) {
    lk.unlock();
    // Still never on the caller's stack.
    std::thread([done = std::move(done)] { done(std::nullopt); }).detach();
    return;
  }
  OpenMessage m;
  m.id = next_id_++;
  if (script.kind != MessageScript::Kind::Never) m.due = std::chrono::steady_clock::now() + script.delay;
  if (script.kind == MessageScript::Kind::Press) m.answer = script.button;
  m.done = std::move(done);
  open_.push_back(std::move(m));
  if (!answerer_.joinable()) answerer_ = std::thread([this] { answer_loop(); });
  lk.unlock();
  wake_.notify_all();
}

void ScriptedServices::answer_loop() {
  std::unique_lock lk(mu_);
  while (!ended_) {
    auto next = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->due && (next == open_.end() || *it->due < *next->due)) next = it;
    }
    if (next == open_.end()) {
      wake_.wait(lk);
      continue;
    }
    if (*next->due > std::chrono::steady_clock::now()) {
      wake_.wait_until(lk, *next->due);
      continue;
    }
    OpenMessage m = std::move(*next);
    open_.erase(next);
    lk.unlock();
    m.done(m.answer);
    lk.lock();
  }
}

Status ScriptedServices::answer_open_message(std::optional<std::size_t> button) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(open_.begin(), open_.end(), [](const OpenMessage& m) { return !m.due; });
    if (it == open_.end()) return fail("no open message dialog waits for an answer");
    it->due = std::chrono::steady_clock::now();
    it->answer = button;
  }
  wake_.notify_all();
  return {};
}

void ScriptedServices::end() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
  }
  wake_.notify_all();
  if (answerer_.joinable()) answerer_.join();
  std::vector<OpenMessage> left;
  {
    std::lock_guard lk(mu_);
    left.swap(open_);
  }
  for (auto& m : left) m.done(std::nullopt);
}

std::optional<fs::path> ScriptedServices::next_path() {
  std::lock_guard lk(mu_);
  if (path_answers_.empty()) return std::nullopt;
  auto p = path_answers_.front();
  path_answers_.pop_front();
  return p;
}

void ScriptedServices::pick_folder(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  record("pick_folder", desc.title);
  done(next_path());
}
void ScriptedServices::pick_open_file(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  record("pick_open_file", desc.title);
  done(next_path());
}
void ScriptedServices::pick_save_file(FileDialog desc, std::function<void(std::optional<fs::path>)> done) {
  record("pick_save_file", desc.default_path ? desc.default_path->string() : desc.title);
  done(next_path());
}

void ScriptedServices::set_open_failure(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  open_failure_ = std::move(text);
}
void ScriptedServices::queue_message_answer(std::optional<std::size_t> button) {
  queue_message(button ? MessageScript::press(*button) : MessageScript::dismiss());
}
void ScriptedServices::queue_message(MessageScript script) {
  std::lock_guard lk(mu_);
  message_scripts_.push_back(script);
}
void ScriptedServices::set_message_fallback(MessageScript script) {
  std::lock_guard lk(mu_);
  message_fallback_ = script;
}
void ScriptedServices::queue_path_answer(std::optional<fs::path> path) {
  std::lock_guard lk(mu_);
  path_answers_.push_back(std::move(path));
}
std::vector<ScriptedServices::Call> ScriptedServices::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::vector<MessageDialog> ScriptedServices::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}
std::size_t ScriptedServices::open_messages() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, Core& core, WindowSpec desc)
    : Window(desc.label, backend.scheme_base(kLocalScheme)),
      backend_(backend),
      core_(core),
      window_desc_(std::move(desc)) {}

bool HeadlessWindow::on_main_thread() const { return backend_.on_main_thread(); }

std::string HeadlessWindow::url() const {
  core_.require_main_thread("Window::url");
  std::lock_guard lk(mu_);
  return url_;
}

std::vector<std::string> HeadlessWindow::history() const {
  std::lock_guard lk(mu_);
  return history_;
}

void HeadlessWindow::commit(const std::string& url) {
  {
    std::lock_guard lk(mu_);
    url_ = url;
    history_.push_back(url);
  }
  core_.page_committed(label());
  if (window_desc_.on_page_load) {
    window_desc_.on_page_load(*this, url, LoadEvent::Started);
    window_desc_.on_page_load(*this, url, LoadEvent::Finished);
  }
}

void HeadlessWindow::navigate_impl(const std::string& url) { follow(url); }

void HeadlessWindow::follow(const std::string& url) {
  if (window_desc_.on_navigation && !window_desc_.on_navigation(url)) return;
  commit(url);
}

void HeadlessWindow::close_impl() { core_.window_closed(label()); }

// ---------------------------------------------------------------- backend

HeadlessBackend::HeadlessBackend() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Open dialogs are answered while the rest of the backend still stands.
HeadlessBackend::~HeadlessBackend() { services_.end(); }

Status HeadlessBackend::start(Core& core) {
  if (!wake_) return fail("eventfd failed");
  core_ = &core;
  return {};
}

void HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lk(mu_);
  return main_known_ && std::this_thread::get_id() == main_id_;
}

void HeadlessBackend::quit() {
  std::lock_guard lk(mu_);
  quit_ = true;
}

void HeadlessBackend::run_loop() {
  {
    std::lock_guard lk(mu_);
    main_id_ = std::this_thread::get_id();
    main_known_ = true;
  }
  core_->loop_ready();
  const int sig_fd = core_->exit_signal_fd();
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      if (quit_) break;
      batch.swap(queue_);
    }
    for (auto& fn : batch) {
      fn();
      std::lock_guard lk(mu_);
      if (quit_) break;
    }
    // Released before the loop sleeps: what a function held (an event's
    // hold among them) must not wait for the next wake-up.
    batch.clear();
    {
      std::lock_guard lk(mu_);
      if (quit_) break;
      if (!queue_.empty()) continue;
    }
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = ::poll(fds, sig_fd >= 0 ? 2 : 1, -1);
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_.get(), &v, sizeof v);
    }
    if (sig_fd >= 0 && (fds[1].revents & POLLIN) && platform::drain_exit_signals(sig_fd)) {
      core_->request_exit(0);
    }
  }
  std::lock_guard lk(mu_);
  ended_ = true;
  queue_.clear();
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(const WindowSpec& desc) {
  core_->require_main_thread("create_window");
  auto w = std::make_shared<HeadlessWindow>(*this, *core_, desc);
  std::shared_ptr<Window> base = w;
  // The window exists before its first page loads, as in a real web view;
  // one closed before then loads nothing.
  post([w, url = desc.url] { (void)w->navigate(url); });
  return base;
}

std::string HeadlessBackend::scheme_base(std::string_view scheme) const {
  return std::string(scheme) + "://localhost/";
}

void HeadlessBackend::deliver_page_event(Window& window, std::string_view event, const Json& payload,
                                         std::uint64_t handler, EventHold) {
  std::lock_guard lk(mu_);
  delivered_.push_back(Delivered{window.label(), std::string(event), payload, handler});
}

std::vector<HeadlessBackend::Delivered> HeadlessBackend::delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::find(const std::string& label) {
  return std::dynamic_pointer_cast<HeadlessWindow>(core_->get_window(label));
}

void HeadlessBackend::run_sync(std::function<void()> fn) {
  std::promise<void> done;
  post([&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

std::expected<Json, Json> HeadlessBackend::call_page(const std::string& window, std::optional<std::string> committed,
                                                     std::optional<std::string> href, const std::string& command,
                                                     Json args) {
  auto p = std::make_shared<std::promise<std::expected<Json, Json>>>();
  auto fut = p->get_future();
  post([this, p, window, committed = std::move(committed), href = std::move(href), command,
        args = std::move(args)]() mutable {
    std::string shown = committed ? *committed : std::string();
    if (!committed) {
      if (auto w = find(window)) shown = w->url();
    }
    std::string claimed = href ? *href : shown;
    Resolver r([p](bool ok, Json v) {
      if (ok)
        p->set_value(std::move(v));
      else
        p->set_value(std::unexpected(std::move(v)));
    });
    core_->page_call(PageCall{window, std::move(shown), std::move(claimed), command, std::move(args)}, std::move(r));
  });
  return fut.get();
}

std::expected<Json, Json> HeadlessBackend::page_invoke(const std::string& window, const std::string& command,
                                                       Json args) {
  return call_page(window, std::nullopt, std::nullopt, command, std::move(args));
}

std::expected<Json, Json> HeadlessBackend::page_invoke_from(const std::string& window, const std::string& page_url,
                                                            const std::string& command, Json args) {
  return call_page(window, page_url, std::nullopt, command, std::move(args));
}

std::expected<Json, Json> HeadlessBackend::page_invoke_claiming(const std::string& window, const std::string& href,
                                                                const std::string& command, Json args) {
  return call_page(window, std::nullopt, href, command, std::move(args));
}

namespace {

// Pulls a streamed body to its end as the web view would, one chunk at a time.
asio::awaitable<void> drain(std::shared_ptr<BodyStream> stream, std::shared_ptr<Fetched> out,
                            std::shared_ptr<std::promise<Fetched>> done) {
  for (;;) {
    Result<std::string> chunk = co_await pull_chunk(*stream);
    if (!chunk) {
      out->cut = true;
      break;
    }
    if (chunk->empty()) break;
    ++out->chunks;
    out->body += *chunk;
  }
  stream.reset();  // the producer ends before the test looks
  done->set_value(std::move(*out));
}

}  // namespace

Fetched HeadlessBackend::fetch(const std::string& window, const std::string& url) {
  auto p = std::make_shared<std::promise<Fetched>>();
  auto fut = p->get_future();
  post([this, p, window, url] {
    core_->scheme_request(url_scheme(url), SchemeRequest{"GET", url, {}, window}, [p](SchemeResponse r) {
      auto out = std::make_shared<Fetched>();
      out->status = r.status;
      out->headers = page_headers(r);
      if (!r.stream) {
        out->body = std::move(r.body);
        p->set_value(std::move(*out));
        return;
      }
      Runtime::global().spawn(drain(std::move(r.stream), out, p));
    });
  });
  return fut.get();
}

Status HeadlessBackend::navigate(const std::string& window, const std::string& url) {
  Status st = fail("no window " + window);
  run_sync([&] {
    auto w = find(window);
    if (!w) return;
    // A link's absolute address reaches the hook as the page wrote it, be it
    // parsable or not: the web view hands its guard what it has.
    if (!url_scheme(url).empty()) {
      w->follow(url);
      st = {};
    } else {
      st = w->navigate(url);
    }
  });
  return st;
}

std::optional<fs::path> HeadlessBackend::download(const std::string& window, const std::string& url,
                                                  std::optional<std::string> failure) {
  std::optional<fs::path> out;
  run_sync([&] {
    auto w = find(window);
    if (!w) return;
    const WindowSpec& hooks = w->desc();
    // The guard first: an outside file link goes where every outside page goes.
    if (hooks.on_navigation && !hooks.on_navigation(url)) return;
    DownloadEvent ev{DownloadEvent::Kind::Requested, url, {}, false};
    if (hooks.on_download && !hooks.on_download(*w, ev)) return;
    out = ev.destination;
    if (failure) core_->download_failed(url, *failure);
    if (!hooks.on_download) return;
    DownloadEvent end{DownloadEvent::Kind::Finished, url, ev.destination, !failure};
    hooks.on_download(*w, end);
  });
  return out;
}

void HeadlessBackend::close_window(const std::string& label) {
  run_sync([&] {
    if (auto w = find(label)) w->close();
  });
}

}  // namespace vt::shell::headless
