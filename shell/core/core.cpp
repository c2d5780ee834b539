#include "shell/core/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "shell/core/main_thread.hpp"
#include "shell/core/plugins/app_info.hpp"
#include "shell/core/plugins/event.hpp"

namespace vt::shell {

namespace {
constexpr std::string_view kTarget = "veltrano_shell::core";

std::string not_found_text(std::string_view key) { return "Command " + std::string(key) + " not found"; }

// The shell's own form when the application names none: an address shows
// its origin and nothing of its path, query or user information.
std::string origin_for_log(std::string_view url) {
  auto u = parse_web_url(url);
  if (!u) {
    std::string scheme = url_scheme(url);
    return scheme.empty() ? "(an address that cannot be parsed)" : scheme + ":";
  }
  if (!u->has_authority) return u->scheme + ":";
  std::string out = u->scheme + "://" + u->host_for_url();
  if (u->port) out += ":" + std::to_string(*u->port);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> page_headers(const SchemeResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  bool typed = false;
  for (const auto& [name, value] : r.headers) {
    bool is_type = iequals(name, "Content-Type");
    if (is_type && value.empty()) continue;
    typed = typed || is_type;
    out.emplace_back(name, value);
  }
  if (!typed && !r.mime.empty()) out.emplace_back("Content-Type", r.mime);
  return out;
}

asio::awaitable<Result<std::string>> pull_chunk(BodyStream& body) {
  try {
    co_return co_await body.next();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

Core::Core(Config cfg, std::unique_ptr<Backend> backend) : cfg_(std::move(cfg)), backend_(std::move(backend)) {
  // The shell's own plugins come first: an application's plugin of the same
  // name never answers for them.
  cfg_.plugins.insert(cfg_.plugins.begin(), plugins::app_info::plugin());
  cfg_.plugins.insert(cfg_.plugins.begin(), plugins::event::plugin());
}

void Core::require_main_thread(std::string_view what) const {
  if (!backend_->on_main_thread()) abort_off_main_thread(what);
}

void Core::loop_ready() {
  require_main_thread("loop_ready");
  if (ready_) return;
  ready_ = true;
  if (cfg_.setup) {
    if (auto st = cfg_.setup(handle()); !st) {
      log::error(kTarget, "setup failed: {}", st.error());
      exit_code_ = 1;
      request_exit(1);
      return;
    }
  }
  if (on_event_) on_event_(handle(), RunEvent::Ready);
}

void Core::request_exit(int code) {
  require_main_thread("request_exit");
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  // No veto: the client never holds back an exit request.
  if (on_event_) on_event_(handle(), RunEvent::ExitRequested);
  if (on_event_) on_event_(handle(), RunEvent::Exit);
  backend_->quit();
}

void Core::window_closed(const std::string& label) {
  require_main_thread("window_closed");
  bool last = false;
  {
    std::lock_guard lk(mu_);
    windows_.erase(label);
    std::erase_if(page_listeners_, [&](const auto& kv) { return kv.second.window == label; });
    last = windows_.empty();
  }
  if (last) request_exit(0);
}

void Core::page_committed(const std::string& label) {
  require_main_thread("page_committed");
  std::lock_guard lk(mu_);
  std::erase_if(page_listeners_, [&](const auto& kv) { return kv.second.window == label; });
}

void Core::page_call(PageCall call, Resolver done) {
  require_main_thread("page_call");
  if (!same_origin(call.href, call.committed)) {
    done.reject(Json(Authority::not_allowed_text(call.command)));
    return;
  }
  CallOrigin origin{call.window, call.window, call.committed, is_local_url(call.committed)};
  invoke(Invocation{std::move(call.command), std::move(call.args), std::move(origin)}, std::move(done));
}

std::string Core::loggable_url(std::string_view url) const {
  return cfg_.context.loggable_url ? cfg_.context.loggable_url(url) : origin_for_log(url);
}

void Core::download_failed(std::string_view url, std::string_view error) const {
  std::string shown = loggable_url(url);
  // Engines like to name the address in their error text: never the whole one.
  std::string why(error);
  text::replace_all(why, url, shown);
  log::warn(kTarget, "[download] 下载失败: {} ({})", shown, why);
}

std::vector<std::string> Core::scheme_names() const {
  std::vector<std::string> out{std::string(kLocalScheme)};
  for (const auto& [name, _] : cfg_.schemes) out.push_back(name);
  return out;
}

bool Core::is_local_url(std::string_view url) const {
  auto u = parse_web_url(url);
  return u && u->scheme == kLocalScheme && u->host == kLocalHost && !u->has_userinfo;
}

void Core::scheme_request(std::string scheme, SchemeRequest req, std::function<void(SchemeResponse)> respond) {
  auto self = shared_from_this();
  auto finish = [self, respond = std::move(respond)](SchemeResponse r) mutable {
    self->backend_->post([respond = std::move(respond), r = std::move(r)]() mutable { respond(std::move(r)); });
  };
  auto& rt = Runtime::global();
  if (scheme == kLocalScheme) {
    // Decompression is off the main thread like every scheme handler.
    rt.spawn([](std::shared_ptr<Core> core, SchemeRequest r, auto done) -> asio::awaitable<void> {
      // As WebKit hands it: "a[1].png" stays raw in the path.
      auto u = parse_web_url(r.url);
      std::string path = u ? u->path_and_rest() : std::string("/");
      AssetResponse a = serve_local_origin(core->cfg_.context.assets, path);
      if (a.status == 500) log::error(kTarget, "local origin: nothing to serve for {}", path);
      done(SchemeResponse::whole(a.status, a.mime, std::move(a.body)));
      co_return;
    }(self, std::move(req), std::move(finish)));
    return;
  }
  auto it = cfg_.schemes.find(scheme);
  if (it == cfg_.schemes.end()) {
    finish(SchemeResponse::whole(404, "text/plain", "unknown scheme"));
    return;
  }
  rt.spawn([](SchemeHandler h, AppHandle app, SchemeRequest r, auto done) -> asio::awaitable<void> {
    SchemeResponse resp;
    try {
      resp = co_await h(app, std::move(r));
    } catch (const std::exception& e) {
      resp = SchemeResponse::whole(500, "text/plain", e.what());
    }
    done(std::move(resp));
  }(it->second, handle(), std::move(req), std::move(finish)));
}

void Core::invoke(Invocation call, Resolver done) {
  const std::string key = call.command;
  auto granted = cfg_.context.authority.check(key, call.origin);
  if (!granted) {
    done.reject(Json(granted.error()));
    return;
  }
  // Shell command keys hold a dot; the application's never do.
  if (auto dot = key.find('.'); dot != std::string::npos) {
    std::string_view plugin(key.data(), dot);
    std::string_view cmd(key.data() + dot + 1, key.size() - dot - 1);
    for (const auto& p : cfg_.plugins) {
      if (p.name != plugin) continue;
      auto c = p.commands.find(cmd);
      if (c == p.commands.end()) break;
      PluginCall pc{std::string(cmd), std::move(call.args), std::move(call.origin),
                    cfg_.context.authority.scopes_for(plugin, *granted)};
      c->second(handle(), std::move(pc), std::move(done));
      return;
    }
    done.reject(Json(not_found_text(key)));
    return;
  }
  if (cfg_.handler && cfg_.handler(handle(), call, done)) return;
  done.reject(Json(not_found_text(key)));
}

Result<std::shared_ptr<Window>> Core::create_window(WindowSpec desc) {
  require_main_thread("create_window");
  {
    std::lock_guard lk(mu_);
    if (windows_.contains(desc.label)) return fail("a window labelled `" + desc.label + "` already exists");
  }
  auto first = resolve_window_url(desc.url, backend_->scheme_base(kLocalScheme));
  if (!first) return std::unexpected(first.error());
  desc.url = std::move(*first);
  auto w = backend_->create_window(desc);
  if (!w) return w;
  std::lock_guard lk(mu_);
  windows_[desc.label] = *w;
  return w;
}

std::shared_ptr<Window> Core::get_window(std::string_view label) const {
  require_main_thread("get_window");
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void Core::emit(std::string_view event, const Json& payload, EventHold hold) {
  // The pages are handed the event first, the native listeners after.
  emit_to_pages(nullptr, event, payload, std::move(hold));
  std::vector<EventListener> natives;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, l] : native_listeners_) {
      if (l.event == event) natives.push_back(l.fn);
    }
  }
  for (auto& fn : natives) fn(payload);
}

void Core::emit_to_pages(const std::string* only_window, std::string_view event, const Json& payload, EventHold hold) {
  // Page delivery runs on the main thread; native emits come from anywhere.
  // The hold rides with the queued delivery and then with each page's copy.
  auto self = shared_from_this();
  std::string ev(event);
  std::optional<std::string> only = only_window ? std::optional<std::string>(*only_window) : std::nullopt;
  auto deliver = [self, ev, payload, only, hold = std::move(hold)] {
    self->require_main_thread("page event delivery");
    std::vector<std::pair<std::shared_ptr<Window>, std::uint64_t>> targets;
    {
      std::lock_guard lk(self->mu_);
      for (const auto& [id, l] : self->page_listeners_) {
        if (l.event != ev || (only && l.window != *only)) continue;
        auto w = self->windows_.find(l.window);
        if (w != self->windows_.end()) targets.emplace_back(w->second, l.handler);
      }
    }
    for (auto& [w, h] : targets) self->backend_->deliver_page_event(*w, ev, payload, h, hold);
  };
  if (backend_->on_main_thread())
    deliver();
  else
    backend_->post(std::move(deliver));
}

std::uint64_t Core::listen_page(std::string window, std::string event, std::uint64_t handler) {
  std::uint64_t id = next_listener_++;
  std::lock_guard lk(mu_);
  page_listeners_[id] = PageListener{std::move(window), std::move(event), handler};
  return id;
}

void Core::unlisten_page(std::string_view window, std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = page_listeners_.find(id);
  if (it != page_listeners_.end() && it->second.window == window) page_listeners_.erase(it);
}

void Core::emit_to_window(const std::string& window, std::string_view event, const Json& payload) {
  emit_to_pages(&window, event, payload, {});
}

std::uint64_t Core::listen(std::string event, EventListener fn) {
  std::uint64_t id = next_listener_++;
  std::lock_guard lk(mu_);
  native_listeners_[id] = NativeListener{std::move(event), std::move(fn)};
  return id;
}

void Core::unlisten(std::uint64_t id) {
  std::lock_guard lk(mu_);
  native_listeners_.erase(id);
}

std::shared_ptr<void> Core::state(std::type_index t) const {
  auto it = cfg_.state.find(t);
  return it == cfg_.state.end() ? nullptr : it->second;
}

}  // namespace vt::shell
