#include "shell/core/plugins/event.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/json.hpp"
#include "shell/core/core.hpp"
#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins::event {

namespace {

using json::member;

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void listen(const AppHandle& app, PluginCall call, Resolver done) {
  auto ev = text_arg(call.args, "event");
  const Json* h = member(call.args, "handler");
  if (!ev || h == nullptr || !h->is_number_integer() || h->get<std::int64_t>() < 0) {
    return done.reject(Json("invalid args for event.listen"));
  }
  done.resolve(Json(app.core().listen_page(call.origin.window, *ev, h->get<std::uint64_t>())));
}

void unlisten(const AppHandle& app, PluginCall call, Resolver done) {
  const Json* id = member(call.args, "id");
  if (id != nullptr && id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    app.core().unlisten_page(call.origin.window, id->get<std::uint64_t>());
  }
  done.resolve(Json(nullptr));
}

Json payload_of(const Json& args) {
  const Json* p = member(args, "payload");
  return p != nullptr ? *p : Json(nullptr);
}

void emit(const AppHandle& app, PluginCall call, Resolver done) {
  auto ev = text_arg(call.args, "event");
  if (!ev) return done.reject(Json("invalid args for event.emit"));
  app.emit(*ev, payload_of(call.args));
  done.resolve(Json(nullptr));
}

void emit_to(const AppHandle& app, PluginCall call, Resolver done) {
  auto ev = text_arg(call.args, "event");
  auto target = text_arg(call.args, "target");
  if (!ev || !target) return done.reject(Json("invalid args for event.emit_to"));
  app.core().emit_to_window(*target, *ev, payload_of(call.args));
  done.resolve(Json(nullptr));
}

}  // namespace

Plugin plugin() {
  Plugin p;
  p.name = std::string(kName);
  p.commands.emplace("listen", listen);
  p.commands.emplace("unlisten", unlisten);
  p.commands.emplace("emit", emit);
  p.commands.emplace("emit_to", emit_to);
  return p;
}

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
  add_allow_deny(m, "listen", "event.listen");
  add_allow_deny(m, "unlisten", "event.unlisten");
  add_allow_deny(m, "emit", "event.emit");
  add_allow_deny(m, "emit-to", "event.emit_to");
  return m;
}

}  // namespace vt::shell::plugins::event
