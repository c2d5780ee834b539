#include "src/net/http_stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "src/net/http_wire.hpp"

namespace vt::net {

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

  // The engine's thread only.
  wire::Exchange* exchange = nullptr;          // while it runs
  std::shared_ptr<asio::steady_timer> resume;  // while paused

  std::function<void()> take_waiter() { return std::exchange(waiter, {}); }

  // Ends what is under way on the engine's thread.
  void interrupt() {
    if (exchange != nullptr) exchange->abort();
    if (resume) resume->cancel();
  }
};

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Nothing reaches a transfer's exchange once the frame that holds it is gone.
struct Detach {
  explicit Detach(Transfer& transfer) : t(transfer) {}
  Transfer& t;
  Detach(const Detach&) = delete;
  Detach& operator=(const Detach&) = delete;
  ~Detach() {
    t.exchange = nullptr;
    t.resume.reset();
  }
};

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

// The thread that drives every transfer of one streamer. Others reach its
// transfers only through `post`.
struct Engine {
  Engine() : work(ioc.get_executor()) {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "vt-http-stream");
      ioc.run();
    });
  }
  ~Engine() {
    asio::post(ioc, [this] {
      closing = true;
      for (const auto& t : running) t->interrupt();
    });
    work.reset();
    thread.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void start(std::shared_ptr<Transfer> t, std::unique_ptr<HttpRequest> request, wire::Plan plan);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error);
  asio::awaitable<void> run(std::shared_ptr<Transfer> t, std::unique_ptr<HttpRequest> request, wire::Plan plan);

  // Runs `f(transfer)` on the engine's thread.
  template <class F>
  void post(std::shared_ptr<Transfer> t, F f) {
    asio::post(ioc, [t = std::move(t), f = std::move(f)] { f(*t); });
  }

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::atomic<std::size_t> live{0};
  std::set<std::shared_ptr<Transfer>> running;  // the thread's own
  bool closing = false;                         // the thread's own
  std::thread thread;
};

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
  if (running.erase(t) == 0) return;  // ended already
  t->exchange = nullptr;
  t->resume.reset();
  end(*t, std::move(error));
  --live;
}

void Engine::start(std::shared_ptr<Transfer> t, std::unique_ptr<HttpRequest> request, wire::Plan plan) {
  asio::post(ioc, [this, t, request = std::move(request), plan = std::move(plan)]() mutable {
    running.insert(t);
    if (closing) {
      finish(t, HttpError{HttpErrorKind::Other, "the streamer was closed"});
      return;
    }
    asio::co_spawn(ioc, run(t, std::move(request), std::move(plan)), [this, t](std::exception_ptr e) {
      if (e) finish(t, HttpError{HttpErrorKind::Other, "HTTP 交换失败"});
    });
  });
}

// g++ 12 reports this coroutine's own frame as freed by a mismatched
// operator delete (a false report: the awaitable frame base allocates and
// frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> Engine::run(std::shared_ptr<Transfer> t, std::unique_ptr<HttpRequest> request, wire::Plan plan) {
  auto ex = co_await asio::this_coro::executor;
  wire::Exchange exchange(ex, *request, std::move(plan), wire::deadline_for(request->timeout));
  Detach detach(*t);
  t->exchange = &exchange;
  {
    std::lock_guard lk(t->mu);
    if (t->cancelled) exchange.abort();
  }
  auto head = co_await exchange.open();
  if (!head) {
    finish(t, std::move(head.error()));
    co_return;
  }
  std::function<void()> wake;
  {
    std::lock_guard lk(t->mu);
    t->head = std::move(*head);
    t->head_ready = true;
    wake = t->take_waiter();
  }
  if (wake) wake();

  std::string piece(kReadChunk, '\0');
  for (;;) {
    bool pause = false;
    {
      std::lock_guard lk(t->mu);
      if (t->cancelled) break;
      pause = t->paused = t->buffer.size() >= kStreamBufferBytes;
    }
    if (pause) {
      // Until the reader takes what is held, or the time limit runs out.
      t->resume = std::make_shared<asio::steady_timer>(ex, exchange.deadline());
      boost::system::error_code ec;
      co_await t->resume->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      t->resume.reset();
      if (!ec) {
        finish(t, exchange.timed_out());
        co_return;
      }
      continue;
    }
    auto got = co_await exchange.read(piece.data(), piece.size());
    if (!got) {
      finish(t, std::move(got.error()));
      co_return;
    }
    if (*got == 0) break;
    {
      std::lock_guard lk(t->mu);
      if (t->cancelled) break;
      t->buffer.append(piece.data(), *got);
      t->held_peak = std::max(t->held_peak, t->buffer.size());
      wake = t->take_waiter();
    }
    if (wake) wake();
  }
  finish(t, std::nullopt);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace stream_detail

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
  if (!ended) engine_->post(transfer_, [](Transfer& t) { t.interrupt(); });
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
  if (resume) {
    engine_->post(transfer_, [](Transfer& running) {
      if (running.resume) running.resume->cancel();
    });
  }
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
  // The plan's message points into the request: both move to the engine.
  auto owned = std::make_unique<HttpRequest>(std::move(request));
  auto plan = wire::plan(*owned);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const std::string method = owned->method;

  auto transfer = std::make_shared<Transfer>();
  // From here on the body owns the transfer: leaving early ends it.
  auto body = std::make_unique<HttpBody>(engine_, transfer);
  ++engine_->live;
  engine_->start(transfer, std::move(owned), std::move(*plan));

  Transfer& t = *transfer;
  co_await stream_detail::wait_until(t, [&] { return t.head_ready || t.done; });
  StreamedResponse out;
  {
    std::lock_guard lk(t.mu);
    if (!t.head_ready) {
      co_return std::unexpected(
          t.error.value_or(HttpError{HttpErrorKind::Other, "the response ended before its headers"}));
    }
    out.head = t.head;
  }
  out.length = stream_detail::content_length(out.head, method);
  out.body = std::move(body);
  co_return out;
}

}  // namespace vt::net
