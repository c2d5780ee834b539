#pragma once
// The event plugin: pages listen for and emit events on the core's bus.
//
// Commands (keys "event.<command>"):
//   listen   {event, handler}  -> listener id; `handler` is the page's own
//                                 callback number, events reach it until the
//                                 page's document is replaced
//   unlisten {id}              -> null; only the calling window's listeners
//   emit     {event, payload?} -> null; every page listener, then the native ones
//   emit_to  {target, event, payload?} -> null; the page listeners of `target`
// Refusal: "invalid args for {key}".
//
// Permissions of the manifest "core:event": allow-/deny- listen, unlisten,
// emit, emit-to; default = the four allows.
#include <string_view>

#include "shell/core/app.hpp"

namespace vt::shell::plugins::event {

inline constexpr std::string_view kName = "event";
inline constexpr std::string_view kManifest = "core:event";

Plugin plugin();
PermissionManifest manifest();

}  // namespace vt::shell::plugins::event
