#pragma once
// The client's side of the navigation gate that runs in every web process
// (web_process/navigation_gate.cpp). The gate cancels each hop of a
// main-frame navigation to an http(s) address whose origin its page has
// not been approved for, before the request leaves, and reports it here;
// the page's window asks its guard and approves the origin (and that one
// address) or leaves its page where it is.
//
// Thread rules: main thread only (asserted).
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "shell/gtk/gobject.hpp"

namespace vt::shell::gtk {

// The gate's file, looked for in `vt-web-extensions` beside the executable.
inline constexpr const char* kGateExtensionDir = "vt-web-extensions";
inline constexpr const char* kGateExtensionFile = "libvt_navigation_gate.so";
// A stopped hop's request is sent to an address of this scheme, which
// nobody serves: its load fails before anything leaves.
inline constexpr std::string_view kGateRefusedScheme = "vt-gate-refused:";

class NavigationGate {
  struct Key {
    explicit Key() = default;
  };

 public:
  using HopHandler = std::function<void(const std::string& url)>;

  // Makes every web process of `context` load the gate from `dir`; fails
  // when it is not there (the web views would go unguarded).
  [[nodiscard]] static Result<std::unique_ptr<NavigationGate>> install(WebKitWebContext* context,
                                                                       const std::filesystem::path& dir);
  NavigationGate(Key, WebKitWebContext* context);
  NavigationGate(const NavigationGate&) = delete;
  NavigationGate& operator=(const NavigationGate&) = delete;

  // The page's cancelled hops go to `on_hop` until detach.
  void attach(guint64 page, HopHandler on_hop);
  void detach(guint64 page);
  // Lets `page` load `url` once, and any address of its origin from then on.
  void approve(guint64 page, const std::string& url);

  struct Access;

 private:
  struct Page {
    std::set<std::string> origins;
    std::string ticket;
    HopHandler on_hop;
  };

  WebKitWebContext* context_;  // owns this gate through the backend
  std::map<guint64, Page> pages_;
  std::vector<Connection> signals_;
};

}  // namespace vt::shell::gtk
