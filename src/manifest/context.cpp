#include "src/manifest/context.hpp"

#include <stdexcept>

#include "shell/js/scripts.hpp"
#include "src/manifest/capabilities.hpp"
#include "src/manifest/permissions.hpp"
#include "src/manifest/window_icon.hpp"

namespace vt::manifest {

namespace {

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

}  // namespace

std::string updater_endpoint() {
  return "https://" + std::string(client::kProductionHost) + "/api/v1/release/updater.json";
}

AppContext build_app_context(shell::EmbeddedAssets assets) {
  AppContext ctx;
  ShellConfig& cfg = ctx.config;
  cfg.identity = Identity{std::string(client::kProductName), std::string(client::kVersion), std::string(kIdentifier)};
  cfg.build.dev_url_text = std::string(kDevUrl);
  cfg.build.dev_url = must(parse_url(kDevUrl));
  cfg.build.frontend_dist = std::filesystem::path(kFrontendDist);
  cfg.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({updater_endpoint()});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["windows"] = nlohmann::json{{"installMode", "passive"}};
  cfg.plugins.emplace("updater", std::move(updater));

  ctx.shell.assets = assets;
  ctx.package = PackageFacts{cfg.identity.product_name, must(parse_semver(client::kVersion)), kAuthors, kDescription,
                             client::kClientName};

  shell::Manifests manifests = all_manifests();
  auto caps = capabilities();
  shell::Resolution resolved = must(shell::resolve_capabilities(manifests, caps));

  ctx.window_icon = default_window_icon();
  ctx.shell.window_icon = ctx.window_icon;
  ctx.shell.package = shell::PackageInfo{cfg.identity.product_name, cfg.identity.version, cfg.identity.identifier,
                                         std::string(kAuthors), std::string(kDescription)};
  ctx.shell.authority = shell::Authority(std::move(resolved.access), std::move(resolved.scopes), std::move(manifests));
  ctx.shell.global_scripts = shell::js::global_api_scripts();
  ctx.shell.plugin_settings.insert(cfg.plugins.begin(), cfg.plugins.end());
  return ctx;
}

}  // namespace vt::manifest
