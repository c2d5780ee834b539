#include "src/manifest/context.hpp"

#include <stdexcept>

namespace vt::app::manifest {

AppContext build_app_context(shell::EmbeddedAssets assets) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = "com.selvarn.veltrano.client";
  ctx.shell.package = shell::PackageInfo{ctx.product_name, ctx.version, ctx.identifier, "Selvarn", ""};
  ctx.shell.assets = assets;
  shell::ResolvedAccess access;
  auto main_glob = shell::Glob::compile("main");
  if (!main_glob) throw std::runtime_error(main_glob.error());
  for (const char* key : {"event.listen", "event.unlisten", "event.emit", "event.emit_to"}) {
    access.allowed_commands[key].push_back(shell::AccessEntry{std::nullopt, {*main_glob}, {}, std::nullopt});
  }
  ctx.shell.authority = shell::Authority(std::move(access), {});
  return ctx;
}

}  // namespace vt::app::manifest
