#include "shell/core/plugins/app_info.hpp"

#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins::app_info {

namespace {

// A command answering one text of the application's.
PluginCommand answer(std::string (*read)(const AppHandle& app)) {
  return [read](const AppHandle& app, PluginCall, Resolver done) { done.resolve(Json(read(app))); };
}

}  // namespace

Plugin plugin() {
  Plugin p;
  p.name = std::string(kName);
  p.commands.emplace("name", answer([](const AppHandle& app) { return app.package().name; }));
  p.commands.emplace("version", answer([](const AppHandle& app) { return app.package().version; }));
  p.commands.emplace("identifier", answer([](const AppHandle& app) { return app.package().identifier; }));
  p.commands.emplace("shell_version", answer([](const AppHandle&) { return std::string(kShellVersion); }));
  return p;
}

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-version", "allow-name", "allow-shell-version", "allow-identifier"});
  add_allow_deny(m, "name", "app.name");
  add_allow_deny(m, "version", "app.version");
  add_allow_deny(m, "identifier", "app.identifier");
  add_allow_deny(m, "shell-version", "app.shell_version");
  return m;
}

}  // namespace vt::shell::plugins::app_info
