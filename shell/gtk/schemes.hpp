#pragma once
// Custom URI schemes on a WebKitWebContext. Requests go to
// Core::scheme_request (served off the main thread); the answer finishes the
// request on the main thread unless its web view has been destroyed since.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/core/core.hpp"

namespace vt::shell::gtk {

// Main thread, before the first web view exists. Every scheme is secure;
// all but the local one are also CORS-enabled.
void register_schemes(WebKitWebContext* context, const std::shared_ptr<Core>& core,
                      const std::vector<std::string>& schemes);

// The label a web view's window put on it (empty when none).
std::string window_label_of(WebKitWebView* view);
void set_window_label(WebKitWebView* view, const std::string& label);

}  // namespace vt::shell::gtk
