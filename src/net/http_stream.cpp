#include "src/net/http_stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "src/net/curl_easy.hpp"

namespace vt::app {

namespace asio = boost::asio;

namespace stream_detail {

// What the engine's thread and the one reader share, under `mu`.
struct Transfer {
  std::mutex mu;
  HttpResponse head;
  bool head_ready = false;
  std::string buffer;  // received, not yet taken
  std::size_t held_peak = 0;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> error;
  bool cancelled = false;
  std::function<void()> waiter;  // resumes the reader; at most one
  CURL* easy = nullptr;          // touched on the engine's thread only

  std::function<void()> take_waiter() { return std::exchange(waiter, {}); }
};

namespace {

// One request, the handle that runs it, and what both point into.
struct Entry {
  HttpRequest request;
  curl::Prepared prepared;
  std::shared_ptr<Transfer> transfer;
};

struct Command {
  enum class Kind { Add, Resume, Cancel } kind;
  std::unique_ptr<Entry> entry;        // Add
  std::shared_ptr<Transfer> transfer;  // Resume, Cancel
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The longest the thread sleeps without a reason to wake.
constexpr int kIdlePollMs = 1000;
constexpr long kReadChunk = 64 * 1024;

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::function<void()> wake;
  {
    std::lock_guard lk(t->mu);
    if (t->cancelled) return 0;
    if (curl::add_header_line(t->head, std::string_view(data, len)) && !t->head_ready) {
      t->head_ready = true;
      wake = t->take_waiter();
    }
  }
  if (wake) wake();
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::function<void()> wake;
  {
    std::lock_guard lk(t->mu);
    if (t->cancelled) return 0;  // ends the transfer
    // libcurl hands the same data again once resumed.
    if (t->buffer.size() >= kStreamBufferBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->head_ready = true;
    t->buffer.append(data, len);
    t->held_peak = std::max(t->held_peak, t->buffer.size());
    wake = t->take_waiter();
  }
  if (wake) wake();
  return len;
}

// Suspends the caller until `ready()` holds; `ready` runs under the lock.
template <class Ready>
asio::awaitable<void> wait_until(Transfer& t, Ready ready) {
  for (;;) {
    bool now = false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          std::unique_lock lk(t.mu);
          if (ready()) {
            now = true;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          t.waiter = [shared] {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, std::move(*shared));
          };
        },
        asio::use_awaitable);
    if (now) co_return;
  }
}

void end(Transfer& t, std::optional<HttpError> error) {
  std::function<void()> wake;
  {
    std::lock_guard lk(t.mu);
    t.done = true;
    if (!t.cancelled) t.error = std::move(error);
    wake = t.take_waiter();
  }
  if (wake) wake();
}

std::optional<std::uint64_t> content_length(const HttpResponse& head, std::string_view method) {
  if (method == "HEAD" || head.status == 204 || head.status == 304) return std::nullopt;
  auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

// The thread that drives every transfer of one streamer through one multi
// handle. Others reach it only through `post`.
struct Engine {
  Engine() {
    curl::global_init();
    multi.reset(curl_multi_init());
    if (multi) thread = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    if (!multi) return;
    curl_multi_wakeup(multi.get());
    thread.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void post(Command c) {
    if (!multi) {
      // Without a multi handle every transfer fails at once.
      if (c.kind == Command::Kind::Add) {
        end(*c.entry->transfer, HttpError{HttpErrorKind::Other, "curl_multi_init failed"});
        --live;
      }
      return;
    }
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(c));
    }
    curl_multi_wakeup(multi.get());
  }

  void run();
  void apply(Command& c);
  void drop(std::map<CURL*, std::unique_ptr<Entry>>::iterator it, std::optional<HttpError> error);

  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::mutex mu;
  std::vector<Command> queue;
  bool stopping = false;
  std::atomic<std::size_t> live{0};
  std::map<CURL*, std::unique_ptr<Entry>> running;  // the thread's own
  std::thread thread;
};

void Engine::drop(std::map<CURL*, std::unique_ptr<Entry>>::iterator it, std::optional<HttpError> error) {
  std::unique_ptr<Entry> entry = std::move(it->second);
  running.erase(it);
  curl_multi_remove_handle(multi.get(), entry->prepared.easy.get());
  end(*entry->transfer, std::move(error));
  entry.reset();  // the handle goes only once out of the multi handle
  --live;
}

void Engine::apply(Command& c) {
  switch (c.kind) {
    case Command::Kind::Add: {
      CURL* easy = c.entry->prepared.easy.get();
      if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        end(*c.entry->transfer, HttpError{HttpErrorKind::Other, "curl_multi_add_handle failed"});
        --live;
        return;
      }
      running.emplace(easy, std::move(c.entry));
      return;
    }
    case Command::Kind::Resume:
      if (running.contains(c.transfer->easy)) curl_easy_pause(c.transfer->easy, CURLPAUSE_CONT);
      return;
    case Command::Kind::Cancel:
      if (auto it = running.find(c.transfer->easy); it != running.end()) drop(it, std::nullopt);
      return;
  }
}

void Engine::run() {
  pthread_setname_np(pthread_self(), "vt-http-stream");
  for (;;) {
    std::vector<Command> commands;
    bool stop = false;
    {
      std::lock_guard lk(mu);
      commands.swap(queue);
      stop = stopping;
    }
    for (auto& c : commands) apply(c);
    if (stop) break;

    int still = 0;
    curl_multi_perform(multi.get(), &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal: copy what it says first.
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = running.find(easy);
      if (it == running.end()) continue;
      std::optional<HttpError> error;
      if (rc != CURLE_OK) error = curl::failure(easy, rc, it->second->prepared.errbuf->data());
      drop(it, std::move(error));
    }
    long wait_ms = -1;
    curl_multi_timeout(multi.get(), &wait_ms);
    if (wait_ms < 0 || wait_ms > kIdlePollMs) wait_ms = kIdlePollMs;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  while (!running.empty()) drop(running.begin(), HttpError{HttpErrorKind::Other, "the streamer was closed"});
}

}  // namespace stream_detail

using stream_detail::Command;
using stream_detail::Engine;
using stream_detail::Transfer;

HttpBody::HttpBody(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

HttpBody::~HttpBody() {
  if (!transfer_) return;
  bool ended = false;
  {
    std::lock_guard lk(transfer_->mu);
    ended = transfer_->done;
    transfer_->cancelled = true;
  }
  if (!ended) engine_->post(Command{Command::Kind::Cancel, nullptr, transfer_});
}

asio::awaitable<Result<std::string>> HttpBody::next() {
  Transfer& t = *transfer_;
  co_await stream_detail::wait_until(t, [&] { return !t.buffer.empty() || t.done; });
  std::string out;
  bool resume = false;
  std::optional<HttpError> error;
  {
    std::lock_guard lk(t.mu);
    if (!t.buffer.empty()) {
      out.swap(t.buffer);
      resume = std::exchange(t.paused, false);
    } else {
      error = t.error;
    }
  }
  if (resume) engine_->post(Command{Command::Kind::Resume, nullptr, transfer_});
  if (error) co_return fail(std::move(error->text));
  co_return out;
}

std::size_t HttpBody::held_peak() const {
  std::lock_guard lk(transfer_->mu);
  return transfer_->held_peak;
}

HttpStreamer::HttpStreamer() : engine_(std::make_shared<Engine>()) {}
HttpStreamer::~HttpStreamer() = default;

std::size_t HttpStreamer::transfers() const { return engine_->live.load(); }

asio::awaitable<StreamedResult> HttpStreamer::open(HttpRequest request) {
  auto entry = std::make_unique<stream_detail::Entry>();
  entry->request = std::move(request);
  auto prepared = curl::prepare(entry->request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  entry->prepared = std::move(*prepared);

  auto transfer = std::make_shared<Transfer>();
  CURL* easy = entry->prepared.easy.get();
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, stream_detail::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, stream_detail::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, stream_detail::kReadChunk);
  entry->transfer = transfer;
  const std::string method = entry->request.method;

  // From here on the body owns the transfer: leaving early ends it.
  auto body = std::make_unique<HttpBody>(engine_, transfer);
  ++engine_->live;
  engine_->post(Command{Command::Kind::Add, std::move(entry), nullptr});

  Transfer& t = *transfer;
  co_await stream_detail::wait_until(t, [&] { return t.head_ready || t.done; });
  StreamedResponse out;
  {
    std::lock_guard lk(t.mu);
    if (!t.head_ready) {
      co_return std::unexpected(t.error.value_or(HttpError{HttpErrorKind::Other, "the response ended before its headers"}));
    }
    out.head = t.head;
  }
  out.length = stream_detail::content_length(out.head, method);
  out.body = std::move(body);
  co_return out;
}

}  // namespace vt::app
