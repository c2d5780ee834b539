#include "src/client/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/data_protect.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vt::client::ClientConfig;
using vt::client::ConfigPaths;
using vt::client::default_ws_url;
using vt::client::load_config_from;
using vt::client::save_config_file;
using vt::log::Level;

using Captured = vt::test::LogCapture::Entry;
using vt::test::mode_of;
using vt::test::read_text;
using vt::test::take_logs;
using vt::test::write_text;

std::string file_json(const std::string& ws_url, const std::string& token, const std::string& extra = "") {
  return "{\"ws_url\": \"" + ws_url + "\", \"token\": \"" + token + "\", \"workspace_path\": \"/work/space\"" + extra +
         "}";
}

// A throwaway profile: every known folder points into it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    paths_ = ConfigPaths{vt::client::config_path(), vt::client::legacy_config_path()};
    take_logs();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<Captured> records_at(Level level) {
    std::vector<Captured> out;
    for (auto& r : take_logs()) {
      if (r.level == level) out.push_back(std::move(r));
    }
    return out;
  }

  fs::path root_;
  ConfigPaths paths_;
};

TEST_F(ConfigFile, PathsFollowTheRoamingFolder) {
  EXPECT_EQ(paths_.config, root_ / "config" / "veltrano-client" / "config.json");
  EXPECT_EQ(paths_.legacy, root_ / "config" / "quillon-client" / "config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(vt::client::config_path(), root_ / ".config" / "veltrano-client" / "config.json");
}

TEST_F(ConfigFile, NothingOnDiskGivesDefaultAndCreatesNothing) {
  ClientConfig c = load_config_from(paths_);
  EXPECT_EQ(c.ws_url, default_ws_url());
  EXPECT_TRUE(c.token.empty() && c.refresh_token.empty() && c.workspace_path.empty() && c.variant.empty());
  EXPECT_TRUE(c.page_roots.empty());
  EXPECT_FALSE(fs::exists(paths_.config.parent_path()));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(take_logs().empty());
}

TEST_F(ConfigFile, LegacyFileWithDefaultUrlIsCarriedOverWithItsToken) {
  const std::string legacy =
      file_json(default_ws_url(), "legacy-token-123", ", \"page_roots\": {\"a\": \"/ra\"}, \"variant\": \"private\"");
  write_text(paths_.legacy, legacy);
  ClientConfig c = load_config_from(paths_);
  EXPECT_EQ(c.token, "legacy-token-123");
  EXPECT_EQ(c.workspace_path, "/work/space");
  EXPECT_EQ(c.page_roots.at("a"), "/ra");
  EXPECT_EQ(c.variant, "private");

  ASSERT_TRUE(fs::exists(paths_.config));
  EXPECT_EQ(read_text(paths_.config).find("legacy-token-123"), std::string::npos);
  EXPECT_EQ(read_text(paths_.legacy), legacy);
  auto info = records_at(Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "quillon_client_lib::config");
  EXPECT_EQ(info[0].text, "[config] 迁移旧 Veltrano 配置 " + paths_.legacy.string() + " → " + paths_.config.string());
}

TEST_F(ConfigFile, LegacyFileIsNotCarriedOverUnlessValidWithDefaultUrl) {
  for (const std::string& legacy :
       {file_json("ws://127.0.0.1:8080/ws", "t"), file_json("wss://other.example/ws", "t"),
        std::string("{\"ws_url\": \"") + default_ws_url() + "\"}", std::string("not json")}) {
    write_text(paths_.legacy, legacy);
    ClientConfig c = load_config_from(paths_);
    EXPECT_EQ(c.ws_url, default_ws_url()) << legacy;
    EXPECT_TRUE(c.token.empty()) << legacy;
    EXPECT_FALSE(fs::exists(paths_.config)) << legacy;
    EXPECT_EQ(read_text(paths_.legacy), legacy);
  }
}

TEST_F(ConfigFile, LoopbackUrlIsKeptWithOneWarnAndNoSave) {
  for (const char* url : {"ws://127.0.0.1:8080/ws", "WSS://LOCALHOST/ws", "http://[::1]:3000/ws?x=secret"}) {
    const std::string text = file_json(url, "tok-1");
    write_text(paths_.config, text);
    ClientConfig c = load_config_from(paths_);
    EXPECT_EQ(c.ws_url, url);
    EXPECT_EQ(c.token, "tok-1");
    EXPECT_EQ(read_text(paths_.config), text) << "the loader must not rewrite a kept URL";
    auto warns = records_at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u) << url;
    EXPECT_NE(warns[0].text.find("[config] 使用**本机回环**地址 "), std::string::npos);
    EXPECT_EQ(warns[0].text.find("secret"), std::string::npos) << "query must be cut";
  }
}

TEST_F(ConfigFile, ForeignUrlIsResetAndBothTokensEmptied) {
  struct Case {
    std::string url;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"wss://other.example.net/ws?token=abc#f", "wss://other.example.net/ws"},
      {"wss://user:pw@other.example.net/ws", "wss://other.example.net/ws"},
      {"wss://control.example.com:8443/ws", "wss://control.example.com:8443/ws"},
      {"WSS://control.example.com/ws", "WSS://control.example.com/ws"},
      {"wss://control.example.com/other", "wss://control.example.com/other"},
      {"", ""},
  };
  for (const Case& k : cases) {
    write_text(paths_.config,
               file_json(k.url, "tok-secret",
                         ", \"refresh_token\": \"ref-secret\", \"page_roots\": {\"p\": \"/r\"}, \"variant\": \"v\""));
    ClientConfig c = load_config_from(paths_);
    EXPECT_EQ(c.ws_url, default_ws_url()) << k.url;
    EXPECT_TRUE(c.token.empty() && c.refresh_token.empty()) << k.url;
    EXPECT_EQ(c.workspace_path, "/work/space");
    EXPECT_EQ(c.page_roots.at("p"), "/r");
    EXPECT_EQ(c.variant, "v");

    auto info = records_at(Level::Info);
    ASSERT_EQ(info.size(), 1u) << k.url;
    EXPECT_EQ(info[0].text,
              "[config] ws_url 由 " + k.logged + " 迁移为内置 " + default_ws_url() + "（本产品目录，重置登录态）");

    // Saved: the next start sees the reset record.
    ClientConfig again = load_config_from(paths_);
    EXPECT_EQ(again.ws_url, default_ws_url());
    EXPECT_TRUE(again.token.empty());
    EXPECT_EQ(again.page_roots.at("p"), "/r");
    EXPECT_TRUE(records_at(Level::Info).empty());
  }
}

TEST_F(ConfigFile, InvalidFileIsKeptAsBackupAndDefaultIsUsed) {
  const std::string tok = "tok-very-secret";
  const std::string u = default_ws_url();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no token", "{\"ws_url\": \"" + u + "\", \"workspace_path\": \"/w\"}"},
      {"no ws_url", "{\"token\": \"" + tok + "\", \"workspace_path\": \"/w\"}"},
      {"no workspace_path", "{\"ws_url\": \"" + u + "\", \"token\": \"" + tok + "\"}"},
      {"duplicate key", file_json(u, tok, ", \"token\": \"x\"")},
      {"duplicate page", file_json(u, tok, ", \"page_roots\": {\"a\": \"/1\", \"a\": \"/2\"}")},
      {"trailing text", file_json(u, tok) + " {}"},
      {"token null", "{\"ws_url\": \"" + u + "\", \"token\": null, \"workspace_path\": \"/w\"}"},
      {"variant number", file_json(u, tok, ", \"variant\": 3")},
      {"refresh_token null", file_json(u, tok, ", \"refresh_token\": null")},
      {"page root number", file_json(u, tok, ", \"page_roots\": {\"a\": 1}")},
      {"page_roots array", file_json(u, tok, ", \"page_roots\": []")},
      {"top-level array", "[" + file_json(u, tok) + "]"},
      {"byte-order mark", "\xEF\xBB\xBF" + file_json(u, tok)},
      {"unterminated string", "{\"ws_url\": \"" + u + "\", \"token\": \"" + tok},
      {"bad literal after token", "{\"token\": \"" + tok + "\" " + tok + "}"},
      {"empty", ""},
      {"block comment", "{ /* c */ " + file_json(u, tok).substr(1)},
      {"line comment", "{ // c\n" + file_json(u, tok).substr(1)},
  };
  write_text(vt::client::invalid_backup_path(paths_.config), "an older backup");
  for (const auto& [what, text] : cases) {
    write_text(paths_.config, text);
    ClientConfig c = load_config_from(paths_);
    EXPECT_EQ(c.ws_url, default_ws_url()) << what;
    EXPECT_TRUE(c.token.empty() && c.workspace_path.empty() && c.page_roots.empty()) << what;
    EXPECT_EQ(read_text(paths_.config), text) << what;
    fs::path backup = vt::client::invalid_backup_path(paths_.config);
    EXPECT_EQ(backup, paths_.config.parent_path() / "config.json.invalid");
    EXPECT_EQ(read_text(backup), text) << what;
    EXPECT_EQ(mode_of(backup), 0600u);
    auto warns = records_at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u) << what;
    EXPECT_NE(warns[0].text.find(backup.string()), std::string::npos) << what;
    EXPECT_EQ(warns[0].text.find(tok), std::string::npos) << what << ": " << warns[0].text;
  }
}

TEST_F(ConfigFile, OptionalKeysMayBeAbsentAndTheNextSaveWritesAllSix) {
  write_text(paths_.config, file_json(default_ws_url(), "t", ", \"unknown\": [1, {\"x\": null}]"));
  ClientConfig c = load_config_from(paths_);
  EXPECT_EQ(c.token, "t");
  EXPECT_TRUE(c.refresh_token.empty() && c.page_roots.empty() && c.variant.empty());
  EXPECT_TRUE(take_logs().empty());
  ASSERT_TRUE(save_config_file(c, paths_.config));
  auto j = nlohmann::ordered_json::parse(read_text(paths_.config));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ws_url", "token", "refresh_token", "workspace_path", "page_roots", "variant"}));
}

TEST_F(ConfigFile, SavedFileHasTheFixedLayout) {
  ClientConfig c;
  c.ws_url = default_ws_url();
  c.workspace_path = "/home/u/工作区";
  c.variant = "private";
  ASSERT_TRUE(save_config_file(c, paths_.config));
  EXPECT_EQ(read_text(paths_.config),
            "{\n"
            "  \"ws_url\": \"" +
                default_ws_url() +
                "\",\n"
                "  \"token\": \"\",\n"
                "  \"refresh_token\": \"\",\n"
                "  \"workspace_path\": \"/home/u/工作区\",\n"
                "  \"page_roots\": {},\n"
                "  \"variant\": \"private\"\n"
                "}");
  EXPECT_EQ(mode_of(paths_.config), 0600u);
  EXPECT_EQ(mode_of(paths_.config.parent_path()), 0700u);
  // Empty tokens need no key: none is made.
  EXPECT_FALSE(fs::exists(root_ / "data"));

  c.page_roots = {{"a", "/ra"}, {"b", "C:\\r\"b"}};
  ASSERT_TRUE(save_config_file(c, paths_.config));
  std::string text = read_text(paths_.config);
  EXPECT_NE(text.find("  \"page_roots\": {\n    \""), std::string::npos);
  ClientConfig back = load_config_from(paths_);
  EXPECT_EQ(back.page_roots, c.page_roots);
}

TEST_F(ConfigFile, TokensAreStoredProtectedAndRoundTrip) {
  ClientConfig c;
  c.ws_url = default_ws_url();
  c.token = "access-token-abc";
  c.refresh_token = "refresh-token-xyz";
  ASSERT_TRUE(save_config_file(c, paths_.config));
  std::string text = read_text(paths_.config);
  EXPECT_EQ(text.find("access-token-abc"), std::string::npos);
  EXPECT_EQ(text.find("refresh-token-xyz"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j["token"].get<std::string>().starts_with("vtp1:"));
  EXPECT_TRUE(j["refresh_token"].get<std::string>().starts_with("vtp1:"));
  EXPECT_EQ(mode_of(root_ / "data" / "veltrano-client" / "token.key"), 0600u);

  ClientConfig back = load_config_from(paths_);
  EXPECT_EQ(back.token, "access-token-abc");
  EXPECT_EQ(back.refresh_token, "refresh-token-xyz");
}

TEST_F(ConfigFile, PlainTokensOfAnEarlierReleaseLoadAndAreProtectedAtTheNextSave) {
  write_text(paths_.config,
             file_json(default_ws_url(), "plain-old-token", ", \"refresh_token\": \"plain-old-refresh\""));
  ClientConfig c = load_config_from(paths_);
  EXPECT_EQ(c.token, "plain-old-token");
  EXPECT_EQ(c.refresh_token, "plain-old-refresh");
  ASSERT_TRUE(save_config_file(c, paths_.config));
  EXPECT_EQ(read_text(paths_.config).find("plain-old"), std::string::npos);
  EXPECT_EQ(load_config_from(paths_).token, "plain-old-token");
}

TEST_F(ConfigFile, ProtectedTokenThatWillNotOpenLoadsAsEmptyWithWarn) {
  // A value sealed under another key, and one with changed bytes.
  auto foreign = vt::platform::protect::DataProtector::open_or_create(root_ / "other.key");
  ASSERT_TRUE(foreign);
  const std::string sealed_elsewhere = *foreign->protect("foreign-secret");

  ClientConfig good;
  good.ws_url = default_ws_url();
  good.token = "good-access";
  good.refresh_token = "good-refresh";
  ASSERT_TRUE(save_config_file(good, paths_.config));
  auto j = nlohmann::ordered_json::parse(read_text(paths_.config));
  std::string corrupted = j["refresh_token"].get<std::string>();
  corrupted[10] = corrupted[10] == 'A' ? 'B' : 'A';
  j["token"] = sealed_elsewhere;
  j["refresh_token"] = corrupted;
  write_text(paths_.config, j.dump(2));

  ClientConfig c = load_config_from(paths_);
  EXPECT_TRUE(c.token.empty());
  EXPECT_TRUE(c.refresh_token.empty());
  EXPECT_EQ(c.ws_url, default_ws_url());
  auto warns = records_at(Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].text.find("token"), std::string::npos);
  EXPECT_NE(warns[1].text.find("refresh_token"), std::string::npos);
  for (const auto& w : warns) {
    EXPECT_EQ(w.text.find(sealed_elsewhere.substr(5, 12)), std::string::npos) << w.text;
    EXPECT_EQ(w.text.find(corrupted.substr(5, 12)), std::string::npos) << w.text;
  }
}

TEST_F(ConfigFile, ProtectedTokenWithoutAnyKeyLoadsAsEmptyAndMakesNoKey) {
  auto foreign = vt::platform::protect::DataProtector::open_or_create(root_ / "other.key");
  ASSERT_TRUE(foreign);
  write_text(paths_.config, file_json(default_ws_url(), *foreign->protect("x")));
  ClientConfig c = load_config_from(paths_);
  EXPECT_TRUE(c.token.empty());
  EXPECT_EQ(records_at(Level::Warn).size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(ConfigFile, SaveReportsFolderAndWriteFailures) {
  write_text(root_ / "blocker", "a file where a folder should be");
  auto dir_err = save_config_file(ClientConfig{}, root_ / "blocker" / "sub" / "config.json");
  ASSERT_FALSE(dir_err);
  EXPECT_TRUE(dir_err.error().starts_with("创建配置目录失败: ")) << dir_err.error();
  EXPECT_NE(dir_err.error().find("(os error 20)"), std::string::npos) << dir_err.error();

  fs::create_directories(root_ / "is-a-dir" / "config.json");
  auto write_err = save_config_file(ClientConfig{}, root_ / "is-a-dir" / "config.json");
  ASSERT_FALSE(write_err);
  EXPECT_TRUE(write_err.error().starts_with("写入配置失败: ")) << write_err.error();
}

// A save whose outcome the caller does not act on still leaves a record of
// what it was for, where, and why; never the token it was saving.
TEST_F(ConfigFile, SaveOrLogNamesStepPathAndReasonButNoToken) {
  write_text(root_ / "blocker", "a file where a folder should be");
  const fs::path target = root_ / "blocker" / "sub" / "config.json";
  ClientConfig c;
  c.token = "SECRET-SAVE-T";
  vt::client::save_config_or_log(c, target, "保存配对凭据");
  auto warns = records_at(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].text.find("保存配对凭据"), std::string::npos) << warns[0].text;
  EXPECT_NE(warns[0].text.find(target.string()), std::string::npos) << warns[0].text;
  EXPECT_NE(warns[0].text.find("创建配置目录失败"), std::string::npos) << warns[0].text;
  EXPECT_EQ(warns[0].text.find("SECRET-SAVE-T"), std::string::npos);

  vt::client::save_config_or_log(c, paths_.config, "保存配对凭据");
  EXPECT_TRUE(records_at(Level::Warn).empty());
  EXPECT_TRUE(fs::exists(paths_.config));
}

// A save killed while it writes leaves a whole configuration: the old one
// or a complete new one, never a truncated file. The parent kills the saver
// the moment the folder shows a write in progress (a new entry, or
// config.json changing size), whatever way the save goes about it.
TEST_F(ConfigFile, SaveKilledMidwayNeverLeavesATruncatedFile) {
  ClientConfig base;
  base.ws_url = default_ws_url();
  base.token = "token-0";
  base.workspace_path = "gen-0";
  ASSERT_TRUE(save_config_file(base, paths_.config));  // also makes the key
  const fs::path dir = paths_.config.parent_path();
  for (int round = 0; round < 4; ++round) {
    const auto old_size = fs::file_size(paths_.config);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ClientConfig big = base;
      big.page_roots["big"] = std::string(16 << 20, 'r');
      big.token = "token-1";
      big.workspace_path = "gen-1";
      (void)save_config_file(big, paths_.config);
      ::_exit(0);
    }
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!killed && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      std::size_t n = 0;
      for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path() != paths_.config ? 1 : 0;
      auto size = fs::file_size(paths_.config, ec);
      if (n > 0 || ec || size != old_size) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(killed) << "the save never started";
    take_logs();
    ClientConfig c = load_config_from(paths_);
    ASSERT_TRUE(c.workspace_path == "gen-0" || c.workspace_path == "gen-1")
        << "round " << round << " left a broken file of " << fs::file_size(paths_.config) << " bytes";
    EXPECT_EQ(c.token, "token-" + c.workspace_path.substr(4));
    EXPECT_FALSE(fs::exists(vt::client::invalid_backup_path(paths_.config)));
    // The load cleared what the killed save left: nothing beside config.json.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path(), paths_.config) << "round " << round << " left " << e.path();
    }
    ASSERT_TRUE(save_config_file(base, paths_.config));
  }
}

TEST_F(ConfigFile, LoadClearsOnlyOurStrayTemporariesAndTightensTheFolder) {
  const fs::path dir = paths_.config.parent_path();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const char* name : {".config.json.a1B2c3.tmp", ".config.json.zzzzzz.tmp"}) vt::test::write_text(dir / name, "x");
  // Not of our naming: kept.
  for (const char* name : {".config.json.tmp", ".config.json.abc.tmp", "notes.tmp", ".other.json.a1B2c3.tmp"}) {
    vt::test::write_text(dir / name, "keep");
  }
  (void)load_config_from(paths_);
  EXPECT_FALSE(fs::exists(dir / ".config.json.a1B2c3.tmp"));
  EXPECT_FALSE(fs::exists(dir / ".config.json.zzzzzz.tmp"));
  for (const char* name : {".config.json.tmp", ".config.json.abc.tmp", "notes.tmp", ".other.json.a1B2c3.tmp"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// client_config() loads once per process; the "threadsafe" death-test
// style runs this in a fresh process so that no earlier test's load counts.
TEST_F(ConfigFile, SharedInstanceLoadsOnceForConcurrentFirstCallers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write_text(paths_.config, file_json("ws://127.0.0.1:9/ws", "shared-token"));
  EXPECT_EXIT(
      {
        std::vector<vt::AsyncCell<ClientConfig>*> seen(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
          threads.emplace_back([&, i] { seen[i] = &vt::client::client_config(); });
        }
        for (auto& t : threads) t.join();
        bool same = std::all_of(seen.begin(), seen.end(), [&](auto* p) { return p == seen[0]; });
        bool one_load = records_at(Level::Warn).size() == 1;
        bool loaded = vt::client::client_config().lock_blocking()->token == "shared-token";
        std::_Exit(same && one_load && loaded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(ConfigTokenKey, FollowsTheDataFolder) {
  vt::test::TempHome home;
  {
    vt::test::ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "xdg").string());
    EXPECT_EQ(vt::client::token_key_path(), home.path() / "xdg" / "veltrano-client" / "token.key");
  }
  vt::test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(vt::client::token_key_path(), home.path() / ".local" / "share" / "veltrano-client" / "token.key");
}

}  // namespace
