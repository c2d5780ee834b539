#include "shell/gtk/schemes.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include "platform/fd.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gobject.hpp"

namespace vt::shell::gtk {

namespace {

constexpr const char* kLabelKey = "vt-window-label";

struct Route {
  std::weak_ptr<Core> core;
  std::string scheme;
};

// What the answer needs; released on the main thread only.
struct Pending {
  Ref<WebKitURISchemeRequest> request;
  WeakRef view;
  bool had_view = false;
};

using Local = asio::local::stream_protocol;

// Writes a streamed body into the socket whose other end the web view reads,
// off the main thread. The socket's buffer and one chunk are all it holds:
// a full buffer suspends the pump until the page has read. A page that went
// away closes its end; the next write then fails (sent without SIGPIPE) and
// the pump ends, dropping the producer. Closing `out` ends the body; after
// an error of the producer the page sees it cut short (the producer reports
// its own failure: its text may name what must not be logged here).
asio::awaitable<void> pump(std::shared_ptr<BodyStream> body, Local::socket out) {
  for (;;) {
    Result<std::string> chunk = co_await pull_chunk(*body);
    if (!chunk || chunk->empty()) break;
    boost::system::error_code ec;
    co_await asio::async_write(out, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// The web view's end of a streamed body, with the pump started on the other.
Result<Ref<GInputStream>> stream_body(std::shared_ptr<BodyStream> body) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail("socketpair: " + os_error_text(errno));
  }
  platform::UniqueFd reader(fds[0]);
  platform::UniqueFd writer(fds[1]);
  // Only the body flows one way; the web view never writes.
  ::shutdown(reader.get(), SHUT_WR);
  Local::socket out(Runtime::global().context());
  boost::system::error_code ec;
  out.assign(Local(), writer.get(), ec);
  if (ec) return fail("cannot watch the body socket: " + ec.message());
  (void)writer.release();
  auto in = Ref<GInputStream>::adopt(g_unix_input_stream_new(reader.release(), TRUE));
  Runtime::global().spawn(pump(std::move(body), std::move(out)));
  return in;
}

void finish(WebKitURISchemeRequest* req, SchemeResponse r) {
  Ref<GInputStream> stream;
  gint64 length = -1;
  if (r.stream) {
    auto s = stream_body(std::move(r.stream));
    if (!s) {
      Error e;
      g_set_error_literal(e.out(), G_IO_ERROR, G_IO_ERROR_FAILED, s.error().c_str());
      webkit_uri_scheme_request_finish_error(req, *e.out());
      return;
    }
    stream = std::move(*s);
    if (r.length) length = static_cast<gint64>(*r.length);
  } else {
    auto bytes = Counted<GBytes>::adopt(g_bytes_new(r.body.data(), r.body.size()));
    stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    length = static_cast<gint64>(r.body.size());
  }
  auto resp = Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  auto status = static_cast<guint>(r.status);
  webkit_uri_scheme_response_set_status(resp.get(), status, soup_status_get_phrase(status));
  // Pages read the type from the headers; the response's own type is not
  // among them. An empty type is sent as none at all.
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(resp.get(), r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page_headers(r)) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void collect_header(const char* name, const char* value, gpointer out) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name, value);
}

void on_request(WebKitURISchemeRequest* req, gpointer data) {
  require_main_thread("scheme request");
  const auto* route = static_cast<const Route*>(data);
  auto core = route->core.lock();
  if (!core) {
    Error e;
    g_set_error_literal(e.out(), G_IO_ERROR, G_IO_ERROR_CLOSED, "the shell has ended");
    webkit_uri_scheme_request_finish_error(req, *e.out());
    return;
  }
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method != nullptr ? method : "GET";
  r.url = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(h, &collect_header, &r.headers);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  if (view != nullptr) r.window = window_label_of(view);

  auto pending = std::make_shared<MainBound<Pending>>(
      Pending{Ref<WebKitURISchemeRequest>::retain(req), WeakRef(view), view != nullptr});
  core->scheme_request(route->scheme, std::move(r), [pending](SchemeResponse resp) {
    Pending& p = **pending;
    // The view went away meanwhile: WebKit has stopped the request itself.
    if (p.had_view && !p.view.lock<WebKitWebView>()) return;
    finish(p.request.get(), std::move(resp));
  });
}

}  // namespace

void register_schemes(WebKitWebContext* context, const std::shared_ptr<Core>& core,
                      const std::vector<std::string>& schemes) {
  require_main_thread("register_schemes");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string& scheme : schemes) {
    using Owner = GlibOwned<Route>;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request,
                                           Owner::give(std::make_unique<Route>(Route{core, scheme})), &Owner::destroy);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // The local origin serves only itself; other schemes are fetched from it.
    if (scheme != kLocalScheme) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

std::string window_label_of(WebKitWebView* view) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  return label != nullptr ? std::string(label) : std::string();
}

void set_window_label(WebKitWebView* view, const std::string& label) {
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label.c_str()), &g_free);
}

}  // namespace vt::shell::gtk
