#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "shell/core/plugins/plugins.hpp"
#include "shell/headless/headless.hpp"
#include "shell/js/scripts.hpp"
#include "src/manifest/capabilities.hpp"
#include "src/manifest/context.hpp"
#include "src/manifest/permissions.hpp"
#include "src/manifest/scopes.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::manifest {
namespace {

namespace fs = std::filesystem;
using shell::Json;

const AppContext& context() {
  static const AppContext ctx = build_app_context({});
  return ctx;
}

const shell::ResolvedAccess& access() { return context().shell.authority.access(); }
const shell::Scopes& scopes() { return context().shell.authority.scopes(); }

Json url(const char* p) { return Json{{"url", p}}; }
Json path(const char* p) { return Json{{"path", p}}; }

// ---------------------------------------------------------------- permissions

TEST(ManifestPermissions, GivesEachOwnCommandOneAllowAndOneDenyPermission) {
  shell::PermissionManifest m = app_manifest();
  EXPECT_EQ(m.permissions.size(), 2 * kOwnCommands.size());
  EXPECT_FALSE(m.default_set);
  EXPECT_TRUE(m.sets.empty());
  EXPECT_FALSE(m.global_scope_schema);
  std::map<std::string, int> allowed, denied;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(id, p.identifier);
    EXPECT_TRUE(id.starts_with("allow-") || id.starts_with("deny-")) << id;
    EXPECT_EQ(id.find('_'), std::string::npos) << id;
    EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny) << id;
    EXPECT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << id;
    for (const auto& c : p.commands_allow) {
      ++allowed[c];
      EXPECT_EQ(id, allow_permission(c));
    }
    for (const auto& c : p.commands_deny) {
      ++denied[c];
      EXPECT_EQ(id, deny_permission(c));
    }
  }
  EXPECT_EQ(allowed.size(), kOwnCommands.size());
  EXPECT_EQ(denied.size(), kOwnCommands.size());
  for (std::string_view c : kOwnCommands) {
    EXPECT_EQ(allowed[std::string(c)], 1) << c;
    EXPECT_EQ(denied[std::string(c)], 1) << c;
  }
  EXPECT_TRUE(std::is_sorted(kOwnCommands.begin(), kOwnCommands.end()));
  EXPECT_TRUE(m.permissions.contains("allow-login") && m.permissions.contains("deny-login"));
  EXPECT_TRUE(m.permissions.contains("allow-vt-workspace-scheme-base"));
  for (const char* near : {"allow-Login", "allow-get_status", "allow_get-status", "allow-get-status "}) {
    EXPECT_FALSE(m.permissions.contains(near)) << near;
  }
}

TEST(ManifestPermissions, HoldTheApplicationFirstAndOnlyCommandsTheShellAnswers) {
  const shell::Manifests& ms = context().shell.authority.manifests();
  std::map<std::string, std::vector<std::string>> ids;
  std::map<std::string, std::vector<std::string>> defaults;
  for (const auto& [name, m] : ms) {
    EXPECT_TRUE(m.sets.empty()) << name;
    if (m.default_set) defaults[name] = m.default_set->permissions;
    if (name == shell::kAppManifestKey) continue;
    for (const auto& [id, _] : m.permissions) ids[name].push_back(id);
  }
  ASSERT_EQ(ms.size(), 8u);
  EXPECT_EQ(ms.begin()->first, shell::kAppManifestKey);
  using V = std::vector<std::string>;
  EXPECT_EQ(ids, (std::map<std::string, V>{
                     {"core:app",
                      {"allow-identifier", "allow-name", "allow-shell-version", "allow-version", "deny-identifier",
                       "deny-name", "deny-shell-version", "deny-version"}},
                     {"core:event",
                      {"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten", "deny-emit", "deny-emit-to",
                       "deny-listen", "deny-unlisten"}},
                     {"dialog",
                      {"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save", "deny-ask",
                       "deny-confirm", "deny-message", "deny-open", "deny-save"}},
                     {"fs",
                      {"allow-file-writing", "allow-open", "allow-write", "allow-write-file", "deny-open", "deny-write",
                       "deny-write-file"}},
                     {"opener",
                      {"allow-default-urls", "allow-open-path", "allow-open-url", "allow-reveal-item-in-dir",
                       "deny-open-path", "deny-open-url", "deny-reveal-item-in-dir"}},
                     {"updater",
                      {"allow-check", "allow-download", "allow-download-and-install", "allow-install", "deny-check",
                       "deny-download", "deny-download-and-install", "deny-install"}},
                 }));
  EXPECT_EQ(defaults, (std::map<std::string, V>{
                          {"core", {"core:event:default", "core:app:default"}},
                          {"core:app", {"allow-version", "allow-name", "allow-shell-version", "allow-identifier"}},
                          {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
                          {"dialog", {"allow-message", "allow-save", "allow-open"}},
                          {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
                          {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
                      }));
  // Ask and confirm are message boxes.
  const auto& dialog = ms.at("dialog").permissions;
  EXPECT_EQ(dialog.at("allow-ask").commands_allow, V{"dialog.message"});
  EXPECT_EQ(dialog.at("deny-confirm").commands_deny, V{"dialog.message"});
}

// ---------------------------------------------------------------- access

TEST(ManifestAccess, GivesEachOwnCommandTheOriginsOfItsOneListAndTheShellItsGrants) {
  const auto& a = access();
  EXPECT_TRUE(a.has_app_manifest);
  EXPECT_TRUE(a.denied_commands.empty());
  for (const auto& [key, list] : a.allowed_commands) {
    for (const auto& e : list) {
      ASSERT_EQ(e.windows.size(), 1u) << key;
      EXPECT_EQ(e.windows[0].text(), "main") << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
    }
  }

  // A page command is in one list: main-local's gives it the local origin,
  // main-remote's the local origin and the three remote patterns.
  const std::set<std::string_view> local(kLocalOnlyCommands.begin(), kLocalOnlyCommands.end());
  const std::set<std::string_view> remote(kRemoteCommands.begin(), kRemoteCommands.end());
  EXPECT_EQ(local.size(), kLocalOnlyCommands.size());
  EXPECT_EQ(remote.size(), kRemoteCommands.size());
  for (std::string_view c : kLocalOnlyCommands) EXPECT_FALSE(remote.contains(c)) << c;
  for (std::string_view c : kOwnCommands) {
    ASSERT_TRUE(a.allowed_commands.contains(std::string(c))) << c;
    const auto& list = a.allowed_commands.at(std::string(c));
    EXPECT_EQ(list.size(), local.contains(c) ? 1u : 4u) << c;
    for (const auto& e : list) EXPECT_FALSE(e.scope_id) << c;
  }

  // Every other key is the shell's; those grants do not move with the page
  // commands.
  std::vector<std::string> shell_keys;
  std::size_t entries = 0, scoped = 0;
  std::map<std::size_t, std::size_t> by_length;
  for (const auto& [key, list] : a.allowed_commands) {
    if (key.find('.') == std::string::npos) {
      EXPECT_TRUE(local.contains(key) || remote.contains(key)) << key;
      continue;
    }
    shell_keys.push_back(key);
    entries += list.size();
    ++by_length[list.size()];
    for (const auto& e : list) scoped += e.scope_id ? 1 : 0;
  }
  EXPECT_EQ(shell_keys, (std::vector<std::string>{
                            "app.identifier", "app.name",      "app.shell_version", "app.version",
                            "dialog.message", "dialog.open",   "dialog.save",       "event.emit",
                            "event.emit_to",  "event.listen",  "event.unlisten",    "fs.open",
                            "fs.write",       "fs.write_file", "opener.open_path",  "opener.open_url",
                            "opener.reveal",  "updater.check", "updater.download",  "updater.download_and_install",
                            "updater.install"}));
  EXPECT_EQ(a.allowed_commands.size(), kOwnCommands.size() + shell_keys.size());
  EXPECT_EQ(entries, 92u);
  EXPECT_EQ(scoped, 24u);
  EXPECT_EQ(by_length, (std::map<std::size_t, std::size_t>{{4, 19}, {8, 2}}));
}

TEST(ManifestAccess, GivesEachKeyItsOriginsAndScopesInOrder) {
  const std::vector<std::optional<std::string>> four = {std::nullopt, control_plane_pattern(), "http://127.0.0.1:*/*",
                                                        "http://localhost:*/*"};
  auto shape = [](const std::vector<shell::AccessEntry>& list) {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> out;
    for (const auto& e : list) out.emplace_back(e.remote ? std::optional(e.remote->text()) : std::nullopt, e.scope_id);
    return out;
  };
  auto expect = [&](std::vector<std::optional<std::uint64_t>> ids) {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.emplace_back(four[i % 4], ids[i]);
    return out;
  };
  const auto& a = access().allowed_commands;
  for (std::string_view c : kLocalOnlyCommands) {
    EXPECT_EQ(shape(a.at(std::string(c))), (decltype(expect({})){{std::nullopt, std::nullopt}})) << c;
  }
  const std::optional<std::uint64_t> none;
  for (std::string_view c : kRemoteCommands)
    EXPECT_EQ(shape(a.at(std::string(c))), expect({none, none, none, none})) << c;
  EXPECT_EQ(shape(a.at("opener.open_url")), expect({none, none, none, none, 1, 1, 1, 1}));
  EXPECT_EQ(shape(a.at("opener.open_path")), expect({2, 2, 2, 2}));
  EXPECT_EQ(shape(a.at("opener.reveal")), expect({none, none, none, none, 3, 3, 3, 3}));
  for (const char* k : {"fs.open", "fs.write", "fs.write_file"}) EXPECT_EQ(shape(a.at(k)), expect({4, 4, 4, 4})) << k;
  for (const char* k : {"event.emit", "app.version", "dialog.message", "updater.check"}) {
    EXPECT_EQ(shape(a.at(k)), expect({none, none, none, none})) << k;
  }
}

TEST(ManifestScopes, FileWritingNamesTheKeyAndTheEarlierConfigurationFolders) {
  test::TempHome home;
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  auto vars = fs_scope_folders(RuntimeFolders{})();
  EXPECT_EQ(vars.at("TOKEN_KEY"), std::vector<std::filesystem::path>{home.path() / "data" / "veltrano-client"});
  EXPECT_EQ(vars.at("LEGACY_CONFIG"), std::vector<std::filesystem::path>{home.path() / "cfg" / "quillon-client"});
  EXPECT_EQ(vars.at("CONFIG"), std::vector<std::filesystem::path>{home.path() / "cfg" / "veltrano-client"});
}

TEST(ManifestScopes, HoldFourCommandScopesAndTheOpenersGlobalScope) {
  const auto& cs = scopes().command_scopes;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, _] : cs) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(cs.at(1), (shell::Scope{{url("http://*"), url("https://*")}, {}}));
  EXPECT_EQ(cs.at(2), (shell::Scope{{path("**")}, {}}));
  EXPECT_EQ(cs.at(3), cs.at(2));
  EXPECT_EQ(cs.at(4), (shell::Scope{{path("$DOWNLOADS/**"), path("$WORKSPACE/**")},
                                    {path("$DATA/**"), path("$CONFIG/**"), path("$SIDECAR/**"), path("$EXE/**"),
                                     path("$TOKEN_KEY/**"), path("$LEGACY_CONFIG/**")}}));
  ASSERT_EQ(scopes().global_scopes.size(), 1u);
  EXPECT_EQ(scopes().global_scopes.at("opener"),
            (shell::Scope{{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}, {}}));
  // Every id is named by some entry.
  std::set<std::uint64_t> named;
  for (const auto& [_, list] : access().allowed_commands) {
    for (const auto& e : list) {
      if (e.scope_id) named.insert(*e.scope_id);
    }
  }
  EXPECT_EQ(named, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------- context

TEST(ManifestContext, HoldsTheConstantsOfTheClient) {
  const AppContext& c = context();
  EXPECT_EQ(c.config.identity.product_name, "Veltrano Client");
  EXPECT_EQ(c.config.identity.version, "0.2.11");
  EXPECT_EQ(c.config.identity.identifier, kIdentifier);
  EXPECT_EQ(c.config.build.dev_url.scheme, "http");
  EXPECT_EQ(c.config.build.dev_url.host, "localhost");
  EXPECT_EQ(c.config.build.dev_url.port, std::optional<std::uint16_t>(1420));
  EXPECT_EQ(c.config.build.dev_url.path, "/");
  EXPECT_EQ(c.config.build.frontend_dist, fs::path("../dist"));
  EXPECT_TRUE(c.config.app.windows.empty());
  EXPECT_TRUE(c.config.app.global_api);
  EXPECT_FALSE(c.config.app.csp);
  EXPECT_FALSE(c.config.app.dev_csp);
  EXPECT_FALSE(c.config.app.tray_icon);
  EXPECT_EQ(c.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(c.config.bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(c.config.bundle.ios_minimum_system_version, "14.0");
  EXPECT_EQ(c.config.bundle.rpm_release, "1");

  EXPECT_EQ(c.package.name, c.config.identity.product_name);
  EXPECT_EQ(c.package.version, (SemVer{0, 2, 11, "", ""}));
  EXPECT_EQ(c.package.authors, "Selvarn");
  EXPECT_EQ(c.package.description, "Selvarn 轻量本地客户端 - 云端 Agent 的本地文件读写代理");
  EXPECT_EQ(c.package.client_name, "quillon-client");
  EXPECT_EQ(c.shell.package.version, "0.2.11");

  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_EQ(c.window_icon.size(), 4096u);
  EXPECT_EQ(c.shell.window_icon.data(), c.window_icon.data());  // lent, not copied
  // Opaque inside, transparent in the corners.
  EXPECT_EQ(c.window_icon[(16 * 32 + 2) * 4 + 3], 0xFF);
  EXPECT_EQ(c.window_icon[3], 0x00);
}

TEST(ManifestContext, UpdaterSettingsSerialiseInByteOrder) {
  const auto& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.contains("updater"));
  const Json& u = plugins.at("updater");
  EXPECT_EQ(u.dump(), "{\"endpoints\":[\"https://" + std::string(client::kProductionHost) +
                          "/api/v1/release/updater.json\"],\"pubkey\":\"" + std::string(kUpdaterPubkey) +
                          "\",\"windows\":{\"installMode\":\"passive\"}}");
  // The shell gets the same settings, for its updater plugin.
  const auto& shell_side = context().shell.plugin_settings;
  ASSERT_EQ(shell_side.size(), 1u);
  EXPECT_EQ(shell_side.at("updater"), u);
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

TEST(ManifestContext, UpdaterKeyHasTheMinisignPublicKeyShape) {
  ASSERT_EQ(kUpdaterPubkey.size(), 152u);
  auto file = base64_decode(kUpdaterPubkey);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->ends_with("\n"));
  auto nl = file->find('\n');
  std::string comment = file->substr(0, nl);
  std::string key = file->substr(nl + 1, file->size() - nl - 2);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  EXPECT_EQ(key.find('\n'), std::string::npos);
  auto raw = base64_decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_TRUE(raw->starts_with("Ed"));
}

TEST(ManifestContext, GlobalScriptsAreTheFiveApiScriptsCoreFirst) {
  const auto& scripts = context().shell.global_scripts;
  ASSERT_EQ(scripts.size(), 5u);
  const char* files[] = {"api_core.js", "api_dialog.js", "api_fs.js", "api_opener.js", "api_updater.js"};
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto text = shell::js::text(files[i]);
    ASSERT_TRUE(text) << files[i];
    EXPECT_EQ(scripts[i].data(), text->data()) << files[i];  // lent constant text
  }
}

TEST(ManifestSemver, AcceptsStrictSemanticVersionsOnly) {
  struct Case {
    const char* text;
    std::optional<SemVer> want;
  };
  const Case cases[] = {
      {"0.2.11", SemVer{0, 2, 11, "", ""}},
      {"1.0.0-rc.1+build.5", SemVer{1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0-0a.x-y", SemVer{1, 0, 0, "0a.x-y", ""}},
      {"1.0.0+001", SemVer{1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615ull, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3-a_b", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_semver(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

// ---------------------------------------------------------------- file-system folders

class ManifestFsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vt-manifest-" + std::to_string(::getpid()));
    fs::remove_all(root);
    home = root / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Downloads");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("VT_DATA_ROOT", (home / ".vt-data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root, home;
};

TEST_F(ManifestFsFolders, NameTheClientsFoldersAndNeverTheWholeProfile) {
  fs::create_directories(root / "ws");
  auto hook = fs_scope_folders(RuntimeFolders{[&] {
                                                return std::vector<fs::path>{root / "ws", home, fs::path("/"), root};
                                              },
                                              [&] { return std::optional<fs::path>(root / "sidecar"); }});
  auto vars = hook();
  using V = std::vector<fs::path>;
  EXPECT_EQ(vars.at("DOWNLOADS"), V{home / "Downloads"});
  EXPECT_EQ(vars.at("WORKSPACE"), V{root / "ws"});  // the profile and its ancestors are left out
  EXPECT_EQ(vars.at("DATA"), V{home / ".vt-data"});
  EXPECT_EQ(vars.at("CONFIG"), V{home / ".config" / "veltrano-client"});
  EXPECT_EQ(vars.at("SIDECAR"), V{root / "sidecar"});
  ASSERT_EQ(vars.at("EXE").size(), 1u);

  // The download folder of user-dirs.dirs pointing at the profile itself.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  EXPECT_TRUE(hook().at("DOWNLOADS").empty());
}

// ---------------------------------------------------------------- access end to end

// The real context in the headless shell, with an application handler that
// records what reaches it.
class HeadlessApp {
 public:
  HeadlessApp() {
    shell::Builder b;
    for (auto& p : shell::plugins::default_plugins(Runtime::global(), {})) b.plugin(std::move(p));
    b.invoke_handler([this](const shell::AppHandle&, shell::Invocation& call, shell::Resolver& done) {
      std::lock_guard lk(mu_);
      handled_.push_back(call.command);
      done.resolve(Json{{"handled", call.command}});
      return true;
    });
    auto be = std::make_unique<shell::headless::HeadlessBackend>();
    backend_ = be.get();
    auto app = b.build(build_app_context({}).shell, std::move(be));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(*app));
    loop_ = std::thread([this] { app_->run({}); });
  }
  ~HeadlessApp() {
    app_->handle().exit();
    loop_.join();
  }
  std::expected<Json, Json> call(const std::string& window, const std::string& page, const std::string& cmd,
                                 Json args = Json::object()) {
    return backend_->page_invoke_from(window, page, cmd, std::move(args));
  }
  std::vector<std::string> handled() {
    std::lock_guard lk(mu_);
    return handled_;
  }

 private:
  shell::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> handled_;
};

TEST(ManifestEndToEnd, WindowOriginAndCommandDecideBeforeAnyDispatcher) {
  const std::string host(client::kProductionHost);
  if (host == "127.0.0.1" || host == "localhost") GTEST_SKIP() << "the production host is a loopback name";
  enum class Page { Local, Remote, None };
  const std::pair<std::string, Page> pages[] = {
      {"vtapp://localhost/index.html", Page::Local},
      {"https://" + host + "/", Page::Remote},
      {"https://" + host + ":443/index.html?token=x", Page::Remote},
      {"https://sub." + host + "/", Page::None},
      {"http://" + host + "/", Page::None},
      {"http://127.0.0.1:8080/", Page::Remote},
      {"http://127.0.0.1/", Page::Remote},
      {"http://localhost:5173/app", Page::Remote},
      {"http://localhost:1420/", Page::Remote},
      {"https://127.0.0.1/", Page::None},
      {"https://localhost:8443/", Page::None},
      {"http://[::1]:8080/", Page::None},
      {"about:blank", Page::None},
      {"data:text/html,hi", Page::None},
      {"file:///tmp/index.html", Page::None},
      {"blob:https://" + host + "/0b5e", Page::None},
      {"vtapp://other/index.html", Page::None},
      {"", Page::None},
  };
  enum class Cmd { LocalOnly, Remote, Shell, Never };
  const std::pair<std::string, Cmd> commands[] = {
      {"get_status", Cmd::LocalOnly},   {"start_pairing", Cmd::LocalOnly}, {"login", Cmd::Remote},
      {"zph_local_start", Cmd::Remote}, {"app.version", Cmd::Shell},       {"event.emit", Cmd::Shell},
      {"no_such_command", Cmd::Never},  {"Get_Status", Cmd::Never},        {" get_status", Cmd::Never},
      {"get_status ", Cmd::Never},      {"get-status", Cmd::Never},        {"App.version", Cmd::Never},
  };
  HeadlessApp app;
  std::vector<std::string> expected_handled;
  for (const char* window : {"main", "Main", "main2"}) {
    for (const auto& [page, kind] : pages) {
      for (const auto& [cmd, ckind] : commands) {
        bool allowed = std::string_view(window) == "main" && ckind != Cmd::Never &&
                       ((kind == Page::Local) || (kind == Page::Remote && ckind != Cmd::LocalOnly));
        Json args =
            cmd == "event.emit" ? Json{{"event", "vt-ipc-probe"}, {"payload", {{"phase", "t1"}}}} : Json::object();
        auto r = app.call(window, page, cmd, args);
        std::string where = std::string(window) + " " + page + " " + cmd;
        if (!allowed) {
          ASSERT_FALSE(r) << where;
          EXPECT_EQ(r.error(), Json("Command " + cmd + " not allowed by ACL")) << where;
          continue;
        }
        ASSERT_TRUE(r) << where << ": " << r.error().dump();
        if (cmd == "app.version")
          EXPECT_EQ(*r, Json("0.2.11")) << where;
        else if (cmd == "event.emit")
          EXPECT_EQ(*r, Json(nullptr)) << where;
        else {
          EXPECT_EQ(*r, (Json{{"handled", cmd}})) << where;
          expected_handled.push_back(cmd);
        }
      }
    }
  }
  EXPECT_EQ(app.handled(), expected_handled);
}

TEST(ManifestEndToEnd, UpdaterCommandsAreGrantedAndReachTheirBodies) {
  HeadlessApp app;
  const std::string page = "https://" + std::string(client::kProductionHost) + "/";
  // The built-in settings read (endpoint, placeholder key); this application
  // manages no update environment.
  auto check = app.call("main", page, "updater.check");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), Json("Updater is not available: the application provides no update environment."));
  for (const char* cmd : {"updater.download", "updater.install", "updater.download_and_install"}) {
    auto r = app.call("main", page, cmd);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), Json("invalid args for " + std::string(cmd) + ": missing `rid`"));
  }
  EXPECT_TRUE(app.handled().empty());
}

}  // namespace
}  // namespace vt::manifest
