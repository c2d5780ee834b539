// Runs inside each web process. Every hop of a main-frame navigation to an
// http(s) address passes here before its request is sent, redirects
// included: a hop to an origin the window has not approved is cancelled
// (nothing leaves, neither cookies nor a form's body) and handed to the
// window, which asks its navigation guard and either approves the origin
// and loads the address again or leaves the page where it is. Its peer in
// the client is shell/gtk/navigation_gate.
//
// The engine does not say which frame a request is for; the main frame's
// own requests are the ones for the address the page is loading (the
// page's active address is updated when a main-frame load starts and at
// each of its redirects), or a redirect from the hop seen before.
#include <gmodule.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr const char* kHopMessage = "vt-gate-hop";
constexpr const char* kApproveMessage = "vt-gate-approve";
constexpr const char* kStateKey = "vt-navigation-gate";
constexpr const char* kRefusedAddress = "vt-gate-refused://refused/";

struct PageGate {
  std::set<std::string> origins;  // "scheme://host[:port]"
  std::string ticket;             // one address let through once
  std::string hop;                // the main frame's last hop
};

using Gates = std::map<guint64, PageGate>;

std::string without_fragment(const char* uri) {
  if (uri == nullptr) return {};
  std::string_view s(uri);
  return std::string(s.substr(0, s.find('#')));
}

bool is_web(std::string_view u) { return u.starts_with("http://") || u.starts_with("https://"); }

// The engine writes addresses in canonical form, so an address that starts
// with an origin followed by "/" has exactly that origin (no user
// information, no other port).
bool approved(const PageGate& g, std::string_view url) {
  for (const std::string& o : g.origins) {
    if (url.size() > o.size() && url.starts_with(o) && url[o.size()] == '/') return true;
  }
  return false;
}

void approve(Gates& gates, GVariant* entry) {
  guint64 page = 0;
  const char* origin = nullptr;
  const char* ticket = nullptr;
  g_variant_get(entry, "(t&s&s)", &page, &origin, &ticket);
  PageGate& g = gates[page];
  if (*origin != '\0') g.origins.insert(origin);
  if (*ticket != '\0') g.ticket = ticket;
}

Gates& gates_of(WebKitWebExtension* extension) {
  return *static_cast<Gates*>(g_object_get_data(G_OBJECT(extension), kStateKey));
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer extension) {
  const std::string url = without_fragment(webkit_uri_request_get_uri(request));
  const std::string active = without_fragment(webkit_web_page_get_uri(page));
  PageGate& g = gates_of(static_cast<WebKitWebExtension*>(extension))[webkit_web_page_get_id(page)];
  bool main_frame = !active.empty() && url == active;
  if (!main_frame && redirected != nullptr) {
    const std::string from = without_fragment(webkit_uri_response_get_uri(redirected));
    main_frame = !from.empty() && (from == g.hop || from == active);
  }
  if (!main_frame) return FALSE;
  g.hop = url;
  if (!is_web(url)) return FALSE;
  if (!g.ticket.empty() && g.ticket == url) {
    g.ticket.clear();
    return FALSE;
  }
  if (approved(g, url)) return FALSE;
  // To the context, not the view: a page still provisional in a new
  // process cannot reach its view.
  webkit_web_extension_send_message_to_context(
      static_cast<WebKitWebExtension*>(extension),
      webkit_user_message_new(kHopMessage,
                              g_variant_new("(ts)", webkit_web_page_get_id(page), webkit_uri_request_get_uri(request))),
      nullptr, nullptr, nullptr);
  // Sent elsewhere instead of cancelled: a main frame whose request is
  // cancelled commits an empty page in place of the one it shows. An
  // address of a scheme nobody serves fails before anything is sent, and
  // the page stays.
  webkit_uri_request_set_uri(request, kRefusedAddress);
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer extension) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), extension);
}

gboolean on_message(WebKitWebExtension* extension, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kApproveMessage) != 0) return FALSE;
  GVariant* entry = webkit_user_message_get_parameters(message);
  if (entry != nullptr && g_variant_is_of_type(entry, G_VARIANT_TYPE("(tss)"))) approve(gates_of(extension), entry);
  return TRUE;
}

}  // namespace

// The entry point the engine looks up when it loads the module.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto gates = std::make_unique<Gates>();
  auto* init = const_cast<GVariant*>(data);
  if (init != nullptr && g_variant_is_of_type(init, G_VARIANT_TYPE("a(tss)"))) {
    GVariantIter it;
    g_variant_iter_init(&it, init);
    for (;;) {
      g_autoptr(GVariant) entry = g_variant_iter_next_value(&it);
      if (entry == nullptr) break;
      approve(*gates, entry);
    }
  }
  g_object_set_data_full(G_OBJECT(extension), kStateKey, gates.release(),
                         [](gpointer p) { std::unique_ptr<Gates>(static_cast<Gates*>(p)); });
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), extension);
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
