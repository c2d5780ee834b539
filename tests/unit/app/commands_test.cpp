// Shell commands: configuration saves, open_file, choose_folder, get_status.
#include "src/app/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/app/dispatch.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const auto& row : command_table())
      access.allowed_commands[std::string(row.name)].push_back(test::local_entry());
    ctx.authority = shell::Authority(std::move(access), {});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
      b.manage(std::make_shared<client::AppState>());
      b.invoke_handler(dispatch_invoke);
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app_));
    set_config({"wss://stored/ws", "tok", "rt", "/ws0"});
  }

  struct Fields {
    std::string ws_url, token, refresh_token, workspace_path;
  };
  void set_config(const Fields& f) {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = f.ws_url;
    cfg->token = f.token;
    cfg->refresh_token = f.refresh_token;
    cfg->workspace_path = f.workspace_path;
    cfg->page_roots = {{"p1", "/root1"}};
  }
  Fields config() {
    auto cfg = client::client_config().lock_blocking();
    return {cfg->ws_url, cfg->token, cfg->refresh_token, cfg->workspace_path};
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(Commands, SaveConfigKeepsStoredValuesForEmptyTexts) {
  struct Case {
    const char* what;
    Json args;
    Fields want;
    bool ready;
  } cases[] = {
      {"all empty, no refresh",
       Json::parse(R"({"wsUrl":"","token":"","workspacePath":""})"),
       {"wss://stored/ws", "tok", "rt", "/ws0"},
       true},
      {"refresh null",
       Json::parse(R"({"wsUrl":"","token":"","workspacePath":"","refreshToken":null})"),
       {"wss://stored/ws", "tok", "rt", "/ws0"},
       true},
      {"refresh empty",
       Json::parse(R"({"wsUrl":"","token":"","workspacePath":"","refreshToken":""})"),
       {"wss://stored/ws", "tok", "rt", "/ws0"},
       true},
      {"all new, untrimmed",
       Json::parse(R"({"wsUrl":" ws://n/ws ","token":"t2","workspacePath":"/w","refreshToken":"r2"})"),
       {" ws://n/ws ", "t2", "r2", "/w"},
       true},
  };
  for (const auto& c : cases) {
    set_config({"wss://stored/ws", "tok", "rt", "/ws0"});
    fs::remove(client::config_path());
    auto r = call("save_config", c.args);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"ready", c.ready}, {"success", true}})) << c.what;
    Fields got = config();
    EXPECT_EQ(got.ws_url, c.want.ws_url) << c.what;
    EXPECT_EQ(got.token, c.want.token) << c.what;
    EXPECT_EQ(got.refresh_token, c.want.refresh_token) << c.what;
    EXPECT_EQ(got.workspace_path, c.want.workspace_path) << c.what;
    EXPECT_TRUE(fs::exists(client::config_path())) << c.what;  // saved even when nothing changed
    EXPECT_EQ(client::lookup_page_root("p1"), "/root1") << c.what;
  }
}

TEST_F(Commands, SaveConfigRefusesATokenTheConnectAddressCannotCarry) {
  const std::string long_token(8193, 'a');
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json{{"wsUrl", "ws://n/ws"}, {"token", "a b"}, {"workspacePath", ""}}, "配置的 token 含回车或换行"},
      {Json{{"wsUrl", ""}, {"token", "t\n"}, {"workspacePath", "/w"}}, "配置的 token 含回车或换行"},
      {Json{{"wsUrl", ""}, {"token", long_token}, {"workspacePath", ""}}, "配置的 token 过长（超过 8192 字节）"},
      {Json{{"wsUrl", ""}, {"token", "t2"}, {"workspacePath", ""}, {"refreshToken", "r 2"}},
       "配置的 refresh_token 含回车或换行"},
  };
  for (const auto& c : cases) {
    set_config({"wss://stored/ws", "tok", "rt", "/ws0"});
    fs::remove(client::config_path());
    auto r = call("save_config", c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), Json(c.error));
    Fields got = config();
    EXPECT_EQ(got.ws_url, "wss://stored/ws");
    EXPECT_EQ(got.token, "tok");
    EXPECT_EQ(got.refresh_token, "rt");
    EXPECT_EQ(got.workspace_path, "/ws0");
    EXPECT_FALSE(fs::exists(client::config_path()));
  }
}

TEST_F(Commands, SaveConfigReadyNeedsAStoredToken) {
  set_config({"", "", "", ""});
  auto r = call("save_config", Json::parse(R"({"wsUrl":"ws://h/ws","token":"","workspacePath":""})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["ready"], false);
}

TEST_F(Commands, SaveConfigArgumentErrorTouchesNothing) {
  fs::remove(client::config_path());
  auto r = call("save_config", Json::parse(R"({"wsUrl":"ws://x/ws","token":"t9"})"));
  EXPECT_EQ(r.error(), Json("invalid args `workspacePath` for command `save_config`: command save_config missing "
                            "required key workspacePath"));
  EXPECT_EQ(config().ws_url, "wss://stored/ws");
  EXPECT_FALSE(fs::exists(client::config_path()));
}

TEST_F(Commands, SaveFailureRejectsButKeepsTheNewValuesInMemory) {
  // A file where the configuration folder should be: no chmod trick, which root ignores.
  fs::remove_all(client::config_path().parent_path());
  test::write_text(client::config_path().parent_path(), "in the way");
  auto r = call("save_config", Json::parse(R"({"wsUrl":"ws://new/ws","token":"","workspacePath":""})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().get<std::string>().starts_with("创建配置目录失败: ")) << r.error();
  auto status = call("get_status", Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["config"]["ws_url"], "ws://new/ws");
  auto w = call("save_workspace_path", Json::parse(R"({"workspacePath":"/x"})"));
  EXPECT_TRUE(w.error().get<std::string>().starts_with("创建配置目录失败: ")) << w.error();
  EXPECT_EQ(config().workspace_path, "/x");
  fs::remove(client::config_path().parent_path());
}

TEST_F(Commands, SaveWorkspacePathStoresTheEmptyText) {
  auto r = call("save_workspace_path", Json::parse(R"({"workspacePath":""})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::parse(R"({"success":true})"));
  EXPECT_EQ(config().workspace_path, "");
}

TEST_F(Commands, OpenFileRefusesProgramsAndLaunchers) {
  fs::path dir = home_.path() / "files";
  fs::create_directories(dir / "folder");
  test::write_text(dir / "doc.txt", "hello");
  test::write_text(dir / "image.png", "\x89PNG....");
  test::write_text(dir / "tool.sh", "echo hi\n");
  fs::permissions(dir / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  test::write_text(dir / "prog", std::string("\x7f") + "ELF\x02\x01");
  test::write_text(dir / "script.txt", "#!/bin/sh\necho\n");
  test::write_text(dir / "app.DESKTOP", "[Desktop Entry]\n");
  fs::create_symlink(dir / "app.DESKTOP", dir / "innocent.txt");
  ::mkfifo((dir / "pipe").c_str(), 0600);

  struct Case {
    fs::path path;
    bool opens;
  } cases[] = {
      {dir / "doc.txt", true},      {dir / "image.png", true},     {dir / "folder", true},
      {dir / "tool.sh", false},     {dir / "prog", false},         {dir / "script.txt", false},
      {dir / "app.DESKTOP", false}, {dir / "innocent.txt", false}, {dir / "pipe", false},
      {dir / "missing.txt", false}, {fs::path(), false},
  };
  for (const auto& c : cases) {
    auto before = app_->backend().scripted().calls().size();
    auto r = call("open_file", Json{{"path", c.path.string()}});
    auto calls = app_->backend().scripted().calls();
    if (c.opens) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, Json::parse(R"({"success":true})"));
      ASSERT_EQ(calls.size(), before + 1) << c.path;
      EXPECT_EQ(calls.back().what, "open_path");
      EXPECT_EQ(calls.back().arg, fs::canonical(c.path).string());  // what was checked opens
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_TRUE(r.error().get<std::string>().starts_with("打开文件失败: ")) << r.error();
      EXPECT_EQ(calls.size(), before) << c.path << " reached the opener";
    }
  }
}

TEST_F(Commands, OpenFilePassesTheOpenersRefusalOn) {
  test::write_text(home_.path() / "doc.txt", "x");
  app_->backend().scripted().set_open_failure("no application for this type");
  auto r = call("open_file", Json{{"path", (home_.path() / "doc.txt").string()}});
  EXPECT_EQ(r.error(), Json("打开文件失败: no application for this type"));
  app_->backend().scripted().set_open_failure(std::nullopt);
}

TEST_F(Commands, ChooseFolderAnswersThePickOrTheCancel) {
  app_->backend().scripted().queue_path_answer(fs::path("/home/u/work space"));
  auto r = call("choose_folder", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"path":"/home/u/work space"})");
  auto c = call("choose_folder", Json::object());  // nothing queued: dismissed
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->dump(), R"({"cancelled":true,"path":null})");
}

TEST_F(Commands, ConcurrentStatusCallsBothResolve) {
  std::expected<Json, Json> a, b;
  std::thread t([&] { a = call("get_status", Json::object()); });
  b = call("get_status", Json::object());
  t.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)["config"], (*b)["config"]);
}

}  // namespace
}  // namespace vt::app
