#include "shell/core/plugins/dialog.hpp"

#include <memory>

#include "shell/core/plugins/call_args.hpp"
#include "shell/core/plugins/manifest_build.hpp"

namespace vt::shell::plugins::dialog {

namespace fs = std::filesystem;

namespace {

[[nodiscard]] Result<std::vector<std::string>> text_list(const Json& v, std::string_view key, std::string_view name) {
  std::vector<std::string> out;
  if (!v.is_array()) return fail(invalid_args(key, "`" + std::string(name) + "` is not a list"));
  for (const Json& e : v) {
    if (!e.is_string()) return fail(invalid_args(key, "`" + std::string(name) + "` holds a non-text"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

[[nodiscard]] Result<FileDialog> file_dialog(const Json& args, std::string_view key) {
  FileDialog d;
  auto title = optional_text(args, key, "title");
  if (!title) return std::unexpected(title.error());
  d.title = title->value_or("");
  auto def = optional_text(args, key, "defaultPath");
  if (!def) return std::unexpected(def.error());
  if (*def && !(*def)->empty()) d.default_path = fs::path(**def);
  if (args.is_object() && args.contains("filters") && !args["filters"].is_null()) {
    const Json& filters = args["filters"];
    if (!filters.is_array()) return fail(invalid_args(key, "`filters` is not a list"));
    for (const Json& f : filters) {
      auto name = required_text(f, key, "name");
      if (!name) return std::unexpected(name.error());
      if (!f.contains("extensions")) return fail(invalid_args(key, "a filter lacks `extensions`"));
      auto ext = text_list(f["extensions"], key, "extensions");
      if (!ext) return std::unexpected(ext.error());
      d.filters.push_back(FileFilter{*name, *ext});
    }
  }
  return d;
}

// Resolvers are move-only; dialog callbacks must be copyable.
auto path_answer(Resolver done) {
  auto r = std::make_shared<Resolver>(std::move(done));
  return [r](std::optional<fs::path> p) { r->resolve(p ? Json(p->string()) : Json(nullptr)); };
}

void message(const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "dialog.message";
  const Json& a = call.args;
  auto text = required_text(a, key, "message");
  auto title = optional_text(a, key, "title");
  auto kind = optional_text(a, key, "kind");
  if (!text) return done.reject(Json(text.error()));
  if (!title) return done.reject(Json(title.error()));
  if (!kind) return done.reject(Json(kind.error()));
  MessageDialog d;
  d.message = *text;
  d.title = title->value_or("");
  std::string k = kind->value_or("info");
  if (k == "info")
    d.kind = MessageKind::Info;
  else if (k == "warning")
    d.kind = MessageKind::Warning;
  else if (k == "error")
    d.kind = MessageKind::Error;
  else
    return done.reject(Json(invalid_args(key, "unknown `kind` " + k)));
  if (a.is_object() && a.contains("buttons") && !a["buttons"].is_null()) {
    auto buttons = text_list(a["buttons"], key, "buttons");
    if (!buttons) return done.reject(Json(buttons.error()));
    d.buttons = std::move(*buttons);
  }
  auto r = std::make_shared<Resolver>(std::move(done));
  app.services().message(std::move(d), [r](std::optional<std::size_t> b) { r->resolve(b ? Json(*b) : Json(nullptr)); });
}

void open(const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "dialog.open";
  auto d = file_dialog(call.args, key);
  auto dir = optional_bool(call.args, key, "directory", false);
  if (!d) return done.reject(Json(d.error()));
  if (!dir) return done.reject(Json(dir.error()));
  if (*dir)
    app.services().pick_folder(std::move(*d), path_answer(std::move(done)));
  else
    app.services().pick_open_file(std::move(*d), path_answer(std::move(done)));
}

void save(const AppHandle& app, PluginCall call, Resolver done) {
  auto d = file_dialog(call.args, "dialog.save");
  if (!d) return done.reject(Json(d.error()));
  app.services().pick_save_file(std::move(*d), path_answer(std::move(done)));
}

}  // namespace

Plugin plugin() {
  Plugin p;
  p.name = std::string(kName);
  p.commands.emplace("message", message);
  p.commands.emplace("open", open);
  p.commands.emplace("save", save);
  return p;
}

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-message", "allow-save", "allow-open"});
  add_allow_deny(m, "ask", "dialog.message");
  add_allow_deny(m, "confirm", "dialog.message");
  add_allow_deny(m, "message", "dialog.message");
  add_allow_deny(m, "open", "dialog.open");
  add_allow_deny(m, "save", "dialog.save");
  return m;
}

}  // namespace vt::shell::plugins::dialog
