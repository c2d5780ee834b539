#include "shell/core/plugins/opener.hpp"

#include <optional>
#include <string>

#include "platform/open_check.hpp"
#include "runtime/url.hpp"
#include "shell/core/plugins/call_args.hpp"
#include "shell/core/plugins/manifest_build.hpp"
#include "shell/core/plugins/scope_match.hpp"

namespace vt::shell::plugins::opener {

namespace fs = std::filesystem;

namespace {

std::string refused_url(const std::string& url) { return "Not allowed to open url " + url; }
std::string refused_path(const std::string& path) { return "Not allowed to open path " + path; }

// Why a judged path must not go to the default application; nullopt: it may.
std::optional<std::string> refusal_reason(platform::OpenRisk risk) {
  switch (risk) {
    case platform::OpenRisk::None:
      return std::nullopt;
    case platform::OpenRisk::DesktopLauncher:
      return "a desktop launcher";
    case platform::OpenRisk::Executable:
      return "an executable file";
    case platform::OpenRisk::ProgramWithoutExecBit:
      return "a program without its execute bit";
    case platform::OpenRisk::NotFileOrFolder:
      return "neither a file nor a folder";
  }
  return "an unknown kind of file";
}

void open_url(Runtime& rt, const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "opener.open_url";
  auto url = required_text(call.args, key, "url");
  auto with = optional_text(call.args, key, "with");
  if (!url) return done.reject(Json(url.error()));
  if (!with) return done.reject(Json(with.error()));
  if (*with) return done.reject(Json(refused_url(*url) + " with " + **with));
  // The scope matches text; the strict parser keeps malformed addresses away
  // from the system handler as well.
  if (!scope_permits_url(call.scopes, *url) || !parse_url(*url)) return done.reject(Json(refused_url(*url)));
  run_blocking(rt, std::move(done), [app, u = *url]() -> Result<Json> {
    if (auto st = app.services().open_url(u); !st) return fail(st.error());
    return Json(nullptr);
  });
}

void open_path(Runtime& rt, const AppHandle& app, PluginCall call, Resolver done) {
  constexpr std::string_view key = "opener.open_path";
  auto path = required_text(call.args, key, "path");
  auto with = optional_text(call.args, key, "with");
  if (!path) return done.reject(Json(path.error()));
  if (!with) return done.reject(Json(with.error()));
  if (*with) return done.reject(Json(refused_path(*path) + " with " + **with));
  run_blocking(rt, std::move(done), [app, p = *path, scopes = call.scopes]() -> Result<Json> {
    auto target = openable_target(p);
    if (!target || !scope_permits_path(scopes, *target, {})) return fail(refused_path(p));
    if (auto st = app.services().open_path(*target); !st) return fail(st.error());
    return Json(nullptr);
  });
}

void reveal(Runtime& rt, const AppHandle& app, PluginCall call, Resolver done) {
  auto path = required_text(call.args, "opener.reveal", "path");
  if (!path) return done.reject(Json(path.error()));
  run_blocking(rt, std::move(done), [app, p = *path]() -> Result<Json> {
    if (p.empty()) return fail("empty path");
    std::error_code ec;
    // The item itself is shown, so a link is not followed.
    fs::path abs = fs::absolute(fs::path(p), ec).lexically_normal();
    if (ec) return fail(ec.message());
    if (auto st = app.services().reveal(abs); !st) return fail(st.error());
    return Json(nullptr);
  });
}

}  // namespace

Result<fs::path> openable_target(std::string_view path) {
  // Lexical first, as every path check here; the system resolves the rest.
  auto lexical = lexical_target(path);
  if (!lexical) return lexical;
  auto check = platform::classify_for_open(*lexical);
  if (!check) return fail(check.error().describe());
  if (auto why = refusal_reason(check->risk)) return fail(*why);
  return std::move(check->target);
}

Plugin plugin(Runtime& rt) {
  Plugin p;
  p.name = std::string(kName);
  auto on_rt = [rt = &rt](void (*body)(Runtime&, const AppHandle&, PluginCall, Resolver)) -> PluginCommand {
    return [rt, body](const AppHandle& app, PluginCall call, Resolver done) {
      body(*rt, app, std::move(call), std::move(done));
    };
  };
  p.commands.emplace("open_url", on_rt(&open_url));
  p.commands.emplace("open_path", on_rt(&open_path));
  p.commands.emplace("reveal", on_rt(&reveal));
  return p;
}

PermissionManifest manifest() {
  PermissionManifest m;
  m.default_set = default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  add_allow_deny(m, "open-url", "opener.open_url");
  add_allow_deny(m, "open-path", "opener.open_path");
  add_allow_deny(m, "reveal-item-in-dir", "opener.reveal");
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.scope_allow = std::vector<Json>{};
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.scope_allow->push_back(Json{{"url", u}});
  add_permission(m, std::move(urls));
  return m;
}

}  // namespace vt::shell::plugins::opener
