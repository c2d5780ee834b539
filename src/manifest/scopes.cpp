#include "src/manifest/scopes.hpp"

#include <string>

#include "platform/known_folders.hpp"
#include "src/client/config.hpp"
#include "src/client/vt_log.hpp"

namespace vt::manifest {

namespace fs = std::filesystem;

namespace {

shell::Json value(std::string_view key, std::string pattern) {
  return shell::Json{{std::string(key), std::move(pattern)}};
}

std::string under(std::string_view var) { return "$" + std::string(var) + "/**"; }

// `inner` equals `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Keeps the folders that do not hold the profile folder.
std::vector<fs::path> without_profile(std::vector<fs::path> folders) {
  auto profile = platform::profile_dir();
  if (!profile) return folders;
  auto home = shell::plugins::canonical_target(profile->string());
  if (!home) return folders;
  std::erase_if(folders, [&](const fs::path& f) {
    auto c = shell::plugins::canonical_target(f.string());
    return !c || within(*home, *c);
  });
  return folders;
}

}  // namespace

shell::Scope open_url_scope() { return {{value("url", "http://*"), value("url", "https://*")}, {}}; }
shell::Scope open_path_scope() { return {{value("path", "**")}, {}}; }
shell::Scope reveal_scope() { return {{value("path", "**")}, {}}; }

shell::Scope file_write_scope() {
  shell::Scope s;
  for (auto v : {kDownloadsVar, kWorkspaceVar}) s.allow.push_back(value("path", under(v)));
  for (auto v : {kDataRootVar, kConfigVar, kSidecarVar, kExecutableVar, kTokenKeyVar, kLegacyConfigVar}) {
    s.deny.push_back(value("path", under(v)));
  }
  return s;
}

shell::plugins::PathVarsFn fs_scope_folders(RuntimeFolders folders) {
  return [folders = std::move(folders)] {
    shell::plugins::PathVars vars;
    auto put = [&](std::string_view name, std::optional<fs::path> p) {
      auto& list = vars[std::string(name)];
      if (p) list.push_back(std::move(*p));
    };
    std::vector<fs::path> downloads;
    if (auto d = platform::downloads_dir()) downloads.push_back(*d);
    vars[std::string(kDownloadsVar)] = without_profile(std::move(downloads));
    vars[std::string(kWorkspaceVar)] =
        without_profile(folders.workspace_roots ? folders.workspace_roots() : std::vector<fs::path>{});
    put(kDataRootVar, client::data_root());
    auto roaming = platform::roaming_app_data_dir();
    put(kConfigVar, roaming ? std::optional<fs::path>(*roaming / "veltrano-client") : std::nullopt);
    put(kSidecarVar, folders.sidecar_dir ? folders.sidecar_dir() : std::nullopt);
    put(kExecutableVar, platform::executable_dir());
    auto key = client::token_key_path();
    put(kTokenKeyVar, key ? std::optional<fs::path>(key->parent_path()) : std::nullopt);
    put(kLegacyConfigVar, client::legacy_config_path().parent_path());
    return vars;
  };
}

}  // namespace vt::manifest
