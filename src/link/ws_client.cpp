#include "src/link/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"
#include "src/client/config.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/flow_control.hpp"
#include "src/link/protocol/dispatcher.hpp"
#include "src/link/protocol/envelope.hpp"
#include "src/link/session_thread.hpp"
#include "src/net/url_policy.hpp"
#include "src/net/ws_connect.hpp"

namespace vt::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Executor = asio::io_context::executor_type;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::string_view kLog = client::target::ws_client;

// A read buffer grown past this by one large message is given back, so an
// idle connection does not keep the peak of its biggest message.
constexpr std::size_t kKeptReadBuffer = std::size_t{1} << 20;

// Queued frames up to this many bytes together leave in one gathered write.
// They are copied once into it, so a larger frame goes on its own instead.
constexpr std::size_t kGatheredWriteBytes = std::size_t{64} << 10;

// How many turns of the thread's loop a writer with replies queued waits at
// most for other requests to add theirs, while the thread makes progress.
// A turn costs a microsecond or so; a write to the socket costs several.
constexpr int kSettleTurns = 16;

// Completes at once when `done()` holds, else when `timer` is cancelled (its
// owner sets `done()` first) or this wait itself is. Checked and armed in one
// step on the session's thread, so a cancel cannot slip in between.
template <class Done>
asio::awaitable<void> wait_until(asio::steady_timer& timer, Done done) {
  if (done()) co_return;
  timer.expires_at(asio::steady_timer::time_point::max());
  ErrorCode ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One live connection.
struct Link {
  Link(const Executor& ex, net::WsStream stream, std::shared_ptr<Outbox> box)
      : ws(std::move(stream)), outbox(std::move(box)), end_timer(ex) {}

  // Idempotent. Closing the socket aborts whatever is under way on it.
  void end() {
    if (ended) return;
    ended = true;
    outbox->close();
    end_timer.cancel();
    ws.close();
  }

  net::WsStream ws;
  std::shared_ptr<Outbox> outbox;
  asio::steady_timer end_timer;
  TimePoint last_incoming{};
  bool ended = false;
  bool pause_logged = false;       // once per connection
  bool held_pause_logged = false;  // once per connection
};

class ClientConfigSource final : public SessionConfig {
 public:
  asio::awaitable<SessionSettings> read() override {
    auto cfg = co_await client::client_config().lock();
    co_return SessionSettings{cfg->ws_url, cfg->token, cfg->refresh_token};
  }
  asio::awaitable<bool> store_refreshed(const TokenPair& expected, const TokenPair& fresh) override {
    auto cfg = co_await client::client_config().lock();
    if (cfg->token != expected.token || cfg->refresh_token != expected.refresh_token) co_return false;
    cfg->token = fresh.token;
    cfg->refresh_token = fresh.refresh_token;
    client::save_config_or_log(*cfg, client::config_path(), "保存刷新后的令牌");
    co_return true;
  }
};

}  // namespace

std::shared_ptr<SessionConfig> client_session_config() { return std::make_shared<ClientConfigSource>(); }

std::string connection_url(const std::string& ws_url, const std::string& token) {
  auto u = parse_url(ws_url);
  bool has_query = u ? u->query.has_value() : ws_url.find('?') != std::string::npos;
  return ws_url + (has_query ? "&token=" : "?token=") + token;
}

std::string ws_url_refusal(const std::string& ws_url) {
  auto u = parse_url(ws_url);
  if (!u) return u.error();
  if (u->scheme != "ws" && u->scheme != "wss") return "协议不是 ws 或 wss";
  if (!u->has_authority || u->host.empty()) return "缺少主机名";
  if (u->has_userinfo) return "含用户信息";
  if (u->fragment) return "含片段";
  return {};
}

class WsClient::Impl : public std::enable_shared_from_this<WsClient::Impl> {
 public:
  explicit Impl(WsClientDeps d) : thread_(kLog), deps_(std::move(d)), interrupt_timer_(thread_.executor()) {
    if (!deps_.dispatch) {
      // Without a table every method is unknown.
      deps_.dispatch = [](const json::Json& request) {
        static const protocol::MethodTable none;
        return protocol::dispatch_request(request, none, {});
      };
    }
    if (!deps_.account) deps_.account = PeerAccount::process();
    if (!deps_.refresh) {
      auto http = std::make_shared<net::HttpClient>(*deps_.runtime);
      auto limit = deps_.timings.refresh_timeout;
      deps_.refresh = [http, limit](std::string ws_url, std::string refresh_token) {
        return refresh_tokens(*http, std::move(ws_url), std::move(refresh_token), limit);
      };
    }
  }

  // The whole session on its thread, which may end once it is over and
  // the last request task has ended.
  static asio::awaitable<void> session(std::shared_ptr<Impl> self) {
    struct Release {
      SessionThread& thread;
      ~Release() { thread.release(); }
    } release{self->thread_};
    co_await self->run_loop();
  }

  Executor executor() const { return thread_.executor(); }
  asio::awaitable<void> thread_ended() { return thread_.ended(); }

  void end_for_config_change() {
    gen_.fetch_add(1);
    post_interrupt();
  }
  void stop() {
    stopped_.store(true);
    post_interrupt();
  }

 private:
  void post_interrupt() {
    asio::post(thread_.executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->interrupt_timer_.cancel();
        if (self->abort_) self->abort_();
        // No reply can leave any more: requests still running end at their next wait.
        if (self->stopped_.load()) self->thread_.cancel_tasks();
      }
    });
  }

  asio::awaitable<void> run_loop();

  bool live(std::uint64_t gen) const { return !stopped_.load() && gen_.load() == gen; }

  // Sleeps `d` on the injected clock unless the generation moves on first.
  asio::awaitable<void> pause(Duration d, std::uint64_t gen) {
    if (!live(gen)) co_return;
    auto moved_on = [this, gen] { return !live(gen); };
    co_await (deps_.clock->sleep_for(d) || wait_until(interrupt_timer_, moved_on));
  }

  asio::awaitable<void> set_connected(bool value) {
    auto cell = co_await deps_.connected->lock();
    *cell = value;
  }

  asio::awaitable<std::optional<std::pair<SessionSettings, std::uint64_t>>> wait_for_settings();
  asio::awaitable<void> run_session(SessionSettings settings, std::uint64_t gen);
  asio::awaitable<bool> connect_and_serve(const SessionSettings& settings, std::uint64_t gen);
  asio::awaitable<std::optional<net::WsStream>> connect(const Url& url);
  asio::awaitable<void> serve(std::shared_ptr<Link> link);
  asio::awaitable<void> read_loop(Link& link);
  asio::awaitable<void> write_loop(Link& link);
  asio::awaitable<void> settle(Link& link);
  asio::awaitable<void> tick_loop(Link& link);
  asio::awaitable<bool> refresh(SessionSettings& settings, TokenPair& stored);
  void on_text(std::string_view text, const std::shared_ptr<Outbox>& outbox);
  std::shared_ptr<asio::ssl::context> tls_context();

  // First: made before the timers on its context, destroyed (joined) after
  // everything else.
  SessionThread thread_;
  WsClientDeps deps_;
  asio::steady_timer interrupt_timer_;
  std::function<void()> abort_;  // ends the attempt or connection under way
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<asio::ssl::context> tls_;  // made at the first wss attempt
};

std::shared_ptr<asio::ssl::context> WsClient::Impl::tls_context() {
  if (!tls_) tls_ = net::make_tls_client_context(deps_.extra_ca_pem);
  return tls_;
}

asio::awaitable<void> WsClient::Impl::run_loop() {
  while (!stopped_.load()) {
    auto ready = co_await wait_for_settings();
    if (!ready) break;
    co_await run_session(std::move(ready->first), ready->second);
    co_await set_connected(false);
  }
  co_await set_connected(false);
}

asio::awaitable<std::optional<std::pair<SessionSettings, std::uint64_t>>> WsClient::Impl::wait_for_settings() {
  std::string refused;  // the last refused ws_url, warned about once
  while (!stopped_.load()) {
    // Read before the configuration: a change saved after this bumps it.
    std::uint64_t gen = gen_.load();
    SessionSettings s = co_await deps_.config->read();
    if (s.ws_url.empty() || s.token.empty()) {
      log::info(kLog, "[ws] 配置未就绪，等待中...");
      co_await pause(deps_.timings.config_poll, gen);
      continue;
    }
    if (std::string why = ws_url_refusal(s.ws_url); !why.empty()) {
      if (s.ws_url != refused) {
        log::warn(kLog, "[ws] ws_url 拒绝连接（{}）: {}", why, net::loggable_url(s.ws_url));
        refused = s.ws_url;
      }
      co_await pause(deps_.timings.config_poll, gen);
      continue;
    }
    co_return std::pair{std::move(s), gen};
  }
  co_return std::nullopt;
}

asio::awaitable<void> WsClient::Impl::run_session(SessionSettings settings, std::uint64_t gen) {
  unsigned base = 1;
  TokenPair stored{settings.token, settings.refresh_token};  // what the configuration holds, as far as we know
  // A control plane may hand out fresh tokens and still refuse every
  // connection: a refresh earns one reconnect at once per streak of
  // failures, and neither it nor the ladder starts over on a refresh.
  bool rushed_in_streak = false;  // this streak's reconnect at once is spent
  bool rushing = false;           // this attempt is that reconnect
  while (live(gen)) {
    const bool rush = std::exchange(rushing, false);
    const bool served = co_await connect_and_serve(settings, gen);
    if (served) {
      base = 1;
      rushed_in_streak = false;
    }
    if (!live(gen)) co_return;
    // Tokens refreshed a moment ago are refreshed again only after the next
    // step of the ladder.
    bool refreshed = false;
    if (served || !rush) refreshed = co_await refresh(settings, stored);
    if (!live(gen)) co_return;
    if (refreshed && !rushed_in_streak) {
      log::info(kLog, "[ws] token 已续期，立即重连");
      rushed_in_streak = rushing = true;
      continue;
    }
    unsigned wait = std::min(2 * base, kBackoffWaitCap);
    log::info(kLog, "[ws] {}s 后重连...", wait);
    co_await pause(deps_.timings.backoff_unit * wait, gen);
    base = std::min(2 * base, kBackoffBaseCap);
  }
}

asio::awaitable<bool> WsClient::Impl::refresh(SessionSettings& settings, TokenPair& stored) {
  if (settings.refresh_token.empty()) co_return false;
  auto fresh = co_await deps_.refresh(settings.ws_url, settings.refresh_token);
  if (!fresh) {
    log::warn(kLog, "[ws] 自动续期失败: {}", fresh.error());
    co_return false;
  }
  if (co_await deps_.config->store_refreshed(stored, *fresh)) {
    log::info(kLog, "[ws] 自动续期成功（新 token 已保存）");
    stored = *fresh;
  } else {
    // The stored tokens changed under us (a logout, a login): never overwrite them.
    log::info(kLog, "[ws] 自动续期成功（配置已变更，新 token 不写回，仅用于本次会话）");
  }
  settings.token = fresh->token;
  settings.refresh_token = fresh->refresh_token;
  co_return true;
}

asio::awaitable<bool> WsClient::Impl::connect_and_serve(const SessionSettings& settings, std::uint64_t gen) {
  std::string url_text = connection_url(settings.ws_url, settings.token);
  auto url = parse_url(url_text);
  if (!url) {
    co_await set_connected(false);
    log::warn(kLog, "[ws] 连接失败: {}", url.error());
    co_return false;
  }
  if (!live(gen)) co_return false;
  auto stream = co_await connect(*url);
  if (!stream) {
    co_await set_connected(false);
    co_return false;
  }
  auto link = std::make_shared<Link>(executor(), std::move(*stream),
                                     Outbox::create(deps_.account, deps_.limits.owed_replies, executor()));
  abort_ = [weak = std::weak_ptr<Link>(link)] {
    if (auto l = weak.lock()) l->end();
  };
  log::info(kLog, "[ws] 已连接: {}", net::loggable_url(url_text));
  co_await set_connected(true);
  co_await serve(link);
  abort_ = nullptr;
  link->end();
  co_await set_connected(false);
  co_return true;
}

// The stream, or none after the failure is logged (an attempt ended from
// outside, by a configuration change or stop, is no failure of its own).
asio::awaitable<std::optional<net::WsStream>> WsClient::Impl::connect(const Url& url) {
  net::WsConnectOptions options{deps_.timings.connect_timeout, deps_.limits.message_bytes, nullptr};
  if (url.scheme == "wss") options.tls = tls_context();
  auto attempt = std::make_shared<net::WsConnect>(executor(), std::move(options));
  abort_ = [weak = std::weak_ptr<net::WsConnect>(attempt)] {
    if (auto a = weak.lock()) a->cancel();
  };
  auto stream = co_await attempt->run(url);
  abort_ = nullptr;
  if (stream) co_return std::move(*stream);
  switch (stream.error().fault) {
    case net::WsConnectFault::Cancelled:
      break;
    case net::WsConnectFault::TimedOut:
      log::warn(kLog, "[ws] 连接超时（{} s 内未完成握手），稍后重试",
                std::chrono::duration_cast<std::chrono::seconds>(deps_.timings.connect_timeout).count());
      break;
    case net::WsConnectFault::Failed:
      log::warn(kLog, "[ws] 连接失败: {}", stream.error().text);
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<void> WsClient::Impl::serve(std::shared_ptr<Link> link) {
  ErrorCode ec;
  link->ws.text(true);
  // The register frame goes straight onto the new connection; a failure
  // shows up on the reader.
  std::string hello = protocol::register_frame();
  co_await link->ws.write(asio::buffer(hello), ec);

  link->last_incoming = deps_.clock->now();
  Link* raw = link.get();
  Clock* clock = deps_.clock;
  link->ws.control_callback([raw, clock](websocket::frame_type, beast::string_view) {
    // Pings, pongs and close frames are traffic too; pongs to pings are sent by the stream itself.
    raw->last_incoming = clock->now();
  });
  if (!link->ended) co_await (read_loop(*link) && write_loop(*link) && tick_loop(*link));
}

asio::awaitable<void> WsClient::Impl::read_loop(Link& link) {
  beast::flat_buffer buffer;
  try {
    while (!link.ended) {
      if (link.outbox->full()) {
        if (link.outbox->requests_full()) {
          if (!std::exchange(link.held_pause_logged, true)) {
            log::warn(kLog, "[ws] 控制面未完成的请求占用内存到达上限（{} 字节），暂停读取，直到有请求完成",
                      deps_.account->limits().held_request_bytes);
          }
        } else if (!std::exchange(link.pause_logged, true)) {
          log::warn(kLog, "[ws] 待发送的回复积压到上限，暂停读取控制面的请求，直到它读走回复");
        }
        if (!co_await link.outbox->wait_for_room()) break;
        // The pause was the client's own: the peer's silence counts from here.
        link.last_incoming = deps_.clock->now();
      }
      ErrorCode ec;
      co_await link.ws.read(buffer, ec);
      link.last_incoming = deps_.clock->now();
      if (link.ended) break;
      if (ec) {
        if (ec == websocket::error::closed) {
          log::warn(kLog, "[ws] 服务器关闭连接");
        } else if (ec == websocket::error::message_too_big) {
          log::warn(kLog, "[ws] 收到超过 {} 字节上限的消息，断开重连", deps_.limits.message_bytes);
        } else {
          log::warn(kLog, "[ws] 连接错误: {}", ec.message());
        }
        break;
      }
      if (link.ws.got_text()) {
        auto data = buffer.cdata();
        on_text(std::string_view(static_cast<const char*>(data.data()), data.size()), link.outbox);
      }
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBuffer) buffer = beast::flat_buffer();
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "[ws] 连接错误: {}", e.what());
  }
  link.end();
}

namespace {

// A request's reply room on its connection; nothing to wait for once the
// connection or the request is gone.
asio::awaitable<void> reserve_reply(std::weak_ptr<Outbox> weak, std::weak_ptr<Owed> held, std::size_t bytes) {
  auto box = weak.lock();
  auto owed = held.lock();
  if (!box || !owed) co_return;
  co_await box->reserve(std::move(owed), bytes);
}

}  // namespace

void WsClient::Impl::on_text(std::string_view text, const std::shared_ptr<Outbox>& outbox) {
  // Owed from here until the reply is on the wire, or the task ends without one.
  std::shared_ptr<Owed> owed = outbox->owe(reading_cost(text.size()));
  protocol::HeldReport report = [weak = std::weak_ptr<Owed>(owed)](std::size_t bytes) {
    if (auto o = weak.lock()) o->hold(bytes);
  };
  protocol::ReplyRoom room = [weak = std::weak_ptr<Outbox>(outbox), held = std::weak_ptr<Owed>(owed)](std::size_t n) {
    return reserve_reply(weak, held, n);
  };
  protocol::ReplySink sink = [weak = std::weak_ptr<Outbox>(outbox), ex = executor(),
                              owed = std::move(owed)](std::string frame) mutable {
    // Inline on the session's thread, where the task runs; a method that
    // resumed elsewhere is sent back to it.
    asio::dispatch(ex, [weak, frame = std::move(frame), owed = std::move(owed)]() mutable {
      if (auto box = weak.lock()) box->push(OutFrame{OutFrame::Kind::Text, std::move(frame), std::move(owed), {}});
    });
  };
  // The task copies the frame before it is spawned; it reads the request
  // strictly, a large one on the blocking pool, and drops a frame that is
  // no request.
  thread_.spawn(protocol::frame_request_task(text, *deps_.runtime, deps_.dispatch, std::move(sink), std::move(room),
                                             std::move(report)));
}

namespace {

asio::awaitable<void> write_frame(net::WsStream& ws, const OutFrame& frame, ErrorCode& ec) {
  if (frame.kind == OutFrame::Kind::Text) {
    co_await ws.write(asio::buffer(frame.data), ec);
  } else {
    co_await ws.ping({}, ec);
  }
}

// Past the frames from `first` on that leave in one write: as many as fit
// in kGatheredWriteBytes together, at least one.
std::size_t gather_end(const std::vector<OutFrame>& frames, std::size_t first) {
  std::size_t bytes = frames[first].data.size();
  std::size_t end = first + 1;
  while (end < frames.size() && bytes + frames[end].data.size() <= kGatheredWriteBytes) {
    bytes += frames[end++].data.size();
  }
  return end;
}

}  // namespace

// Over loopback or a fast link a write completes before the next reply is
// ready, so a writer that took each reply at once would write each alone.
// While other requests are running on this thread and the thread makes
// progress with them (replies queued, requests read), the writer lets it
// run a turn more. A lone reply, with no other request running and none
// arriving, leaves at once.
asio::awaitable<void> WsClient::Impl::settle(Link& link) {
  if (thread_.running_tasks() <= 1 && link.ws.arrived_bytes() == 0) co_return;
  // Replies queued, requests read: the end of a task alone is none (its
  // reply, if any, is queued already).
  auto progress = [&] { return std::pair{link.outbox->size(), thread_.spawned_tasks()}; };
  for (int turn = 0; turn < kSettleTurns; ++turn) {
    auto before = progress();
    co_await asio::post(executor(), asio::use_awaitable);
    if (link.ended || progress() == before) break;
  }
}

// Whatever is queued when the writer is ready leaves together: one write
// below the WebSocket for all of it instead of one per reply.
asio::awaitable<void> WsClient::Impl::write_loop(Link& link) {
  try {
    std::vector<OutFrame> frames;
    while (co_await link.outbox->wait()) {
      co_await settle(link);
      if (link.ended) break;
      link.outbox->take_all(frames);
      ErrorCode ec;
      for (std::size_t first = 0; first < frames.size() && !ec;) {
        std::size_t end = gather_end(frames, first);
        if (end - first == 1) {
          co_await write_frame(link.ws, frames[first], ec);
        } else {
          link.ws.gather();
          for (std::size_t i = first; i < end && !ec; ++i) co_await write_frame(link.ws, frames[i], ec);
          ErrorCode flushed;
          co_await link.ws.flush(flushed);
          if (!ec) ec = flushed;
        }
        if (ec) break;
        for (std::size_t i = first; i < end; ++i) link.outbox->written(frames[i]);
        first = end;
      }
      if (ec) break;  // the reader reports what went wrong, if anything
    }
  } catch (const std::exception&) {
  }
  link.end();
}

asio::awaitable<void> WsClient::Impl::tick_loop(Link& link) {
  auto ended = [&link] { return link.ended; };
  try {
    while (!link.ended) {
      // A late tick is not made up for: the next one is a full period later.
      co_await (deps_.clock->sleep_for(deps_.timings.ping_period) || wait_until(link.end_timer, ended));
      if (link.ended) break;
      // While the client itself holds the reader, what the peer sent waits
      // unread: that is no silence of the peer's.
      if (!link.outbox->reader_waiting() && deps_.clock->now() - link.last_incoming > deps_.timings.silence_limit) {
        log::warn(kLog, "[ws] 90s 未收到任何数据（疑似连接假死），主动断开重连");
        break;
      }
      link.outbox->push_ping();
    }
  } catch (const std::exception&) {
  }
  link.end();
}

WsClient::WsClient(WsClientDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}
WsClient::~WsClient() = default;

std::shared_ptr<WsClient> WsClient::create(WsClientDeps deps) { return std::make_shared<WsClient>(std::move(deps)); }

asio::awaitable<void> WsClient::run() {
  std::shared_ptr<Impl> impl = impl_;
  co_await asio::co_spawn(impl->executor(), Impl::session(impl), asio::use_awaitable);
  // Back on the caller's executor: the thread ends with the last request task.
  co_await impl->thread_ended();
}

void WsClient::end_session_for_config_change() { impl_->end_for_config_change(); }

void WsClient::stop() { impl_->stop(); }

namespace {

// The process-wide session: one per process, registered while it runs.
struct ProcessSession {
  std::mutex mu;
  std::weak_ptr<WsClient> client;
};

ProcessSession& process_session() {
  static ProcessSession s;
  return s;
}

}  // namespace

asio::awaitable<void> run_ws_client(std::shared_ptr<WsClient> client) {
  {
    std::lock_guard lk(process_session().mu);
    process_session().client = client;
  }
  co_await client->run();
}

asio::awaitable<void> run_ws_client(std::shared_ptr<AsyncCell<bool>> connected, protocol::Dispatcher dispatch) {
  WsClientDeps deps;
  deps.config = client_session_config();
  deps.connected = std::move(connected);
  deps.dispatch = std::move(dispatch);
  co_await run_ws_client(WsClient::create(std::move(deps)));
}

void end_session_for_config_change() {
  std::shared_ptr<WsClient> client;
  {
    std::lock_guard lk(process_session().mu);
    client = process_session().client.lock();
  }
  if (client) client->end_session_for_config_change();
}

}  // namespace vt::link
