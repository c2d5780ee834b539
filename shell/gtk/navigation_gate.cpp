#include "shell/gtk/navigation_gate.hpp"

#include "runtime/url.hpp"
#include "shell/gtk/main_thread.hpp"

namespace vt::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHopMessage = "vt-gate-hop";
constexpr const char* kApproveMessage = "vt-gate-approve";

std::string without_fragment(std::string_view u) { return std::string(u.substr(0, u.find('#'))); }

GVariant* entry(guint64 page, const std::string& origin, const std::string& ticket) {
  return g_variant_new("(tss)", page, origin.c_str(), ticket.c_str());
}

}  // namespace

struct NavigationGate::Access {
  // Each new web process starts with every approval so far.
  static void initialize(WebKitWebContext* context, gpointer self) {
    auto* gate = static_cast<NavigationGate*>(self);
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a(tss)"));
    for (const auto& [page, p] : gate->pages_) {
      for (const auto& o : p.origins) g_variant_builder_add_value(&all, entry(page, o, {}));
      if (!p.ticket.empty()) g_variant_builder_add_value(&all, entry(page, {}, p.ticket));
    }
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&all));
  }

  static gboolean message(WebKitWebContext*, WebKitUserMessage* m, gpointer self) {
    if (g_strcmp0(webkit_user_message_get_name(m), kHopMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(m);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return TRUE;
    guint64 page = 0;
    const char* url = nullptr;
    g_variant_get(params, "(t&s)", &page, &url);
    auto* gate = static_cast<NavigationGate*>(self);
    auto it = gate->pages_.find(page);
    // A page no window holds any more: its hop stays cancelled.
    if (it == gate->pages_.end() || !it->second.on_hop) return TRUE;
    HopHandler on_hop = it->second.on_hop;  // the handler may detach the page
    on_hop(url);
    return TRUE;
  }
};

Result<std::unique_ptr<NavigationGate>> NavigationGate::install(WebKitWebContext* context, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / kGateExtensionFile, ec)) {
    return fail("the web views' navigation gate is missing: " + (dir / kGateExtensionFile).string());
  }
  auto gate = std::make_unique<NavigationGate>(Key{}, context);
  gate->signals_.emplace_back(context, "initialize-web-extensions", callback(&Access::initialize), gate.get());
  gate->signals_.emplace_back(context, "user-message-received", callback(&Access::message), gate.get());
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  return gate;
}

NavigationGate::NavigationGate(Key, WebKitWebContext* context) : context_(context) {}

void NavigationGate::attach(guint64 page, HopHandler on_hop) {
  require_main_thread("navigation gate");
  pages_[page].on_hop = std::move(on_hop);
}

void NavigationGate::detach(guint64 page) {
  require_main_thread("navigation gate");
  pages_.erase(page);
}

void NavigationGate::approve(guint64 page, const std::string& url) {
  require_main_thread("navigation gate");
  Page& p = pages_[page];
  p.ticket = without_fragment(url);
  // Only an origin the strict reading agrees on, without user information.
  std::string origin;
  if (auto u = parse_web_url(url); u && !u->has_userinfo && (u->scheme == "http" || u->scheme == "https")) {
    origin = u->origin();
    p.origins.insert(origin);
  }
  webkit_web_context_send_message_to_all_extensions(
      context_, webkit_user_message_new(kApproveMessage, entry(page, origin, p.ticket)));
}

}  // namespace vt::shell::gtk
