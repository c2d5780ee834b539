// The client's side of the local engine: the start settings, the legacy
// migration, the host callbacks with their approval dialog, and the four
// page commands driven as a page would, against the stand-in engine.
#include "src/zph_local/zph_local.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "src/client/command_call.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/workspace/sandbox.hpp"
#include "src/workspace/sidecar.hpp"
#include "src/zph_local/app_host_callbacks.hpp"
#include "src/zph_local/engine_start.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_engine.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/engine_host.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::zph_local {
namespace {

namespace fs = std::filesystem;
using json::Json;
using shell::headless::MessageScript;
using Ms = std::chrono::milliseconds;

constexpr Ms kWait{10000};

client::Args start_args(Json body) { return client::Args("zph_local_start", std::move(body)); }

// ----- Settings ------------------------------------------------------------

TEST(ZphLocalConfig, ObjectAndArrayFormsFillTheFieldsAndDefaultTheRest) {
  auto empty = read_zph_local_config(start_args({{"cfg", Json::object()}}));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->workspace, "");
  EXPECT_EQ(empty->provider, "deepseek-official");
  EXPECT_EQ(empty->model, "deepseek-v4-flash");
  EXPECT_EQ(empty->api_key, "");

  auto obj = read_zph_local_config(
      start_args({{"cfg", {{"workspace", "  "}, {"api_key", " k "}, {"model", "m"}, {"unknown", 5}}}}));
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(obj->workspace, "  ");
  EXPECT_EQ(obj->api_key, " k ") << "taken as given; the host trims";
  EXPECT_EQ(obj->model, "m");
  EXPECT_EQ(obj->provider, "deepseek-official");

  auto one = read_zph_local_config(start_args({{"cfg", Json::array({"/w"})}}));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->workspace, "/w");
  EXPECT_EQ(one->provider, "deepseek-official");

  auto all = read_zph_local_config(start_args({{"cfg", Json::array({"w", "p", "m", "b", "k", "u", "mk", "s"})}}));
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->search_base_url, "s");
  EXPECT_EQ(all->mcp_key, "mk");
}

TEST(ZphLocalConfig, ARefusalNamesTheArgumentFieldAndTypeButNeverAValue) {
  const std::string prefix = "invalid args `cfg` for command `zph_local_start`: ";
  struct Case {
    Json body;
    std::string want;  // what the reason holds
  } cases[] = {
      {Json::object(), "missing required key cfg"},
      {{{"cfg", {{"workspace", nullptr}}}}, "invalid type: null, expected a string for field `workspace`"},
      {{{"cfg", {{"api_key", 4242424242}}}}, "invalid type: integer, expected a string for field `api_key`"},
      {{{"cfg", {{"mcp_key", {{"nested", "sk-secret"}}}}}}, "invalid type: map, expected a string for field `mcp_key`"},
      {{{"cfg", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "sk-secret"})}},
       "invalid length 9, expected struct ZphLocalConfig with at most 8 elements"},
      {{{"cfg", Json::array({"w", 7})}}, "invalid type: integer, expected a string for element 1"},
      {{{"cfg", "sk-secret"}}, "invalid type: string, expected struct ZphLocalConfig"},
      {{{"cfg", true}}, "invalid type: boolean, expected struct ZphLocalConfig"},
  };
  for (const auto& c : cases) {
    auto r = read_zph_local_config(start_args(c.body));
    ASSERT_FALSE(r.has_value()) << c.body.dump();
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    for (const char* value : {"sk-secret", "4242424242"})
      EXPECT_EQ(r.error().find(value), std::string::npos) << r.error();
  }
}

// ----- Legacy migration ------------------------------------------------------

class LegacyMigration : public ::testing::Test {
 protected:
  fs::path legacy() const { return home_.path() / ".config" / kLegacyRuntimeFolder; }
  fs::path runtime() const { return home_.path() / ".vt-data" / "runtime"; }
  std::size_t migration_lines() const { return count_lines("[数据目录迁移]"); }
  std::size_t count_lines(const std::string& needle) const {
    const std::string log = test::client_log(home_.path());
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  test::TempHome home_;
};

TEST_F(LegacyMigration, MissingNamesAreCopiedOnceAndLoggedInTableOrder) {
  test::write_text(legacy() / "cordis.client.yml", "client: old\n");
  test::write_text(legacy() / "zph-sessions" / "s1" / "a.json", "{}");
  test::write_text(legacy() / "exec_host.token", "old-token");
  test::write_text(runtime() / "exec_host.token", "new-token");

  migrate_legacy_runtime();
  EXPECT_EQ(test::read_text(runtime() / "cordis.client.yml"), "client: old\n");
  EXPECT_EQ(test::read_text(runtime() / "zph-sessions" / "s1" / "a.json"), "{}");
  EXPECT_EQ(test::read_text(runtime() / "exec_host.token"), "new-token") << "present names are left alone";
  const std::string log = test::client_log(home_.path());
  EXPECT_NE(log.find("[sys] [数据目录迁移] 旧位置 → 新位置: cordis.client.yml, zph-sessions\n"), std::string::npos)
      << log;
  EXPECT_EQ(test::read_text(legacy() / "exec_host.token"), "old-token") << "the old folder is never changed";

  migrate_legacy_runtime();
  EXPECT_EQ(migration_lines(), 1u) << "nothing more to copy, nothing logged";
}

TEST_F(LegacyMigration, ACopiedTokenIsReadableByTheOwnerOnly) {
  test::write_text(legacy() / "exec_host.token", "old-token");
  fs::permissions(legacy() / "exec_host.token", fs::perms(0644));
  migrate_legacy_runtime();
  EXPECT_EQ(test::read_text(runtime() / "exec_host.token"), "old-token");
  EXPECT_EQ(fs::status(runtime() / "exec_host.token").permissions() & fs::perms::all, fs::perms(0600));
}

// Neither side's links are followed: a legacy name that is a link is not
// copied, and a link at runtime/ gets nothing written where it points.
TEST_F(LegacyMigration, NoLinkOnEitherSideIsFollowed) {
  const fs::path outside = home_.path() / "outside";
  test::write_text(outside / "secret.yml", "theirs\n");
  fs::create_directories(legacy());
  fs::create_symlink(outside / "secret.yml", legacy() / "cordis.client.yml");
  fs::create_directory_symlink(outside, legacy() / "zph-sessions");
  test::write_text(legacy() / "exec_host.token", "old-token");
  migrate_legacy_runtime();
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime() / "cordis.client.yml")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime() / "zph-sessions")));
  EXPECT_EQ(test::read_text(runtime() / "exec_host.token"), "old-token");

  fs::remove_all(runtime());
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, runtime());
  migrate_legacy_runtime();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(migration_lines(), 1u) << "only the first run copied anything";
}

TEST_F(LegacyMigration, NoLegacyFolderOrAFileInItsPlaceCopiesNothing) {
  migrate_legacy_runtime();
  test::write_text(legacy(), "not a folder");
  migrate_legacy_runtime();
  EXPECT_EQ(migration_lines(), 0u);
  EXPECT_FALSE(fs::exists(runtime() / "cordis.client.yml"));
}

// ----- Host callbacks ----------------------------------------------------------

TEST(AppHostCallbacks, TheApprovalTextLabelsTheKindAndFillsEmptyParts) {
  struct Case {
    const char* kind;
    const char* label;
  } cases[] = {
      {"read", "读取（工作区外文件）"},
      {"write", "写入（工作区外新建文件）"},
      {"delete", "删除"},
      {"rewrite", "改写（覆盖已有文件）"},
      {"exec", "执行命令（shell / 解释器）"},
      {"escalation", "提权（放宽沙箱到全盘访问）"},
      {"Write", "工作区外的操作"},
      {"write ", "工作区外的操作"},
      {"", "工作区外的操作"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_label(c.kind), c.label) << "[" << c.kind << "]";

  host::ApprovalItem full{"a1", "exec", "bash", "/etc/x", "needs it"};
  EXPECT_EQ(
      approval_text(full),
      "AI 助手请求在工作区外执行「执行命令（shell / 解释器）」：\n\n目标：/etc/x\n工具：bash\n\n原因：needs it\n\n"
      "是否允许这一次？（仅本次生效，不会记住）");
  host::ApprovalItem empty{"a2", "", "", "", ""};
  EXPECT_EQ(approval_text(empty),
            "AI 助手请求在工作区外执行「工作区外的操作」：\n\n目标：(未识别)\n工具：\n\n原因：(无)\n\n"
            "是否允许这一次？（仅本次生效，不会记住）");
  host::ApprovalItem blanks{"a3", "read", " ", "  ", " "};
  EXPECT_NE(approval_text(blanks).find("目标：  \n"), std::string::npos) << "only emptiness is replaced";

  auto d = approval_dialog(full);
  EXPECT_EQ(d.title, "Veltrano · 授权请求");
  EXPECT_EQ(d.kind, shell::MessageKind::Warning);
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"允许这一次", "拒绝"}));
  EXPECT_EQ(d.default_button, 1u);
  EXPECT_EQ(approval_text(full).find("a1"), std::string::npos) << "the id is never shown";
}

TEST(AppHostCallbacks, EventNamesTheBusRefusesAreNeverDelivered) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"zph-local-event", true}, {"a/b:c_d-9", true},    {"事件", true},      {"Ünïcode", true}, {"", false},
      {"zph local", false},      {"a.b", false},         {"a\u3000b", false}, {"tab\t", false},  {"x\xff", false},
      {"a\u2014b", false},       {"emoji\u2603", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_event_name(c.name), c.ok) << c.name;

  // Declared before the app, whose listeners hold them until it ends.
  std::mutex mu;
  std::vector<std::string> got;
  test::HeadlessApp app(shell::ShellContext{}, [](shell::Builder&) {});
  for (const char* name : {"zph-local-event", "zph local"}) {
    app.handle().listen(name, [&mu, &got, name](const Json& payload) {
      std::lock_guard lk(mu);
      got.push_back(std::string(name) + "=" + payload.dump());
    });
  }
  AppHostCallbacks cb(app.handle());
  // Delivered or refused, each event reports itself taken once, so a relay
  // pacing itself to the pages never waits for one that went nowhere.
  std::atomic<int> taken{0};
  cb.emit("zph local", Json("dropped"), [&taken] { ++taken; });
  cb.emit("zph-local-event", Json("line"), [&taken] { ++taken; });
  EXPECT_TRUE(test::eventually([&] { return taken.load() == 2; }, kWait));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, std::vector<std::string>{"zph-local-event=\"line\""});
}

class ApprovalDialogTest : public ::testing::Test {
 protected:
  shell::headless::ScriptedServices& dialogs() { return app_.backend().scripted(); }
  // The decision for one item, and whether it came on the asking thread.
  std::pair<bool, bool> ask(const AppHostCallbacks& cb) {
    auto answer = std::make_shared<std::promise<std::pair<bool, bool>>>();
    auto got = answer->get_future();
    const auto asker = std::this_thread::get_id();
    cb.ask_approval(host::ApprovalItem{"a1", "write", "fs", "/x", "r"}, [answer, asker](bool yes) {
      answer->set_value({yes, std::this_thread::get_id() == asker});
    });
    EXPECT_EQ(got.wait_for(kWait), std::future_status::ready);
    return got.get();
  }
  test::HeadlessApp app_{shell::ShellContext{}, [](shell::Builder&) {}};
};

TEST_F(ApprovalDialogTest, OnlyTheAllowButtonSaysYes) {
  AppHostCallbacks cb(app_.handle());
  struct Case {
    MessageScript script;
    bool yes;
  } cases[] = {
      {MessageScript::press(0), true},
      {MessageScript::press(1), false},
      {MessageScript::dismiss(), false},
  };
  for (const auto& c : cases) {
    dialogs().queue_message(c.script);
    auto [yes, on_asker] = ask(cb);
    EXPECT_EQ(yes, c.yes);
    EXPECT_FALSE(on_asker);
  }
  auto shown = dialogs().messages();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].message, approval_text(host::ApprovalItem{"a1", "write", "fs", "/x", "r"}));
}

TEST_F(ApprovalDialogTest, AfterTheLoopEndedNothingIsShownAndTheDecisionIsReleasedUncalled) {
  AppHostCallbacks cb(app_.handle());
  app_.handle().exit();
  ASSERT_TRUE(app_.wait_ended(kWait));
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  auto called = std::make_shared<std::atomic<bool>>(false);
  cb.ask_approval(host::ApprovalItem{"a9", "read", "t", "/y", ""}, [sentinel, called](bool) { called->store(true); });
  sentinel.reset();
  EXPECT_TRUE(watch.expired()) << "the decision was let go";
  EXPECT_FALSE(called->load());
  EXPECT_TRUE(dialogs().messages().empty());
}

// ----- The commands, as a page calls them ------------------------------------

// One stand-in sidecar for the whole run: the sidecar cell is settled once
// per process.
const fs::path& stand_in_sidecar() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vt-zph-sidecar-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path d = fs::canonical(tmpl);
    test::add_stand_in_engine(d);
    EXPECT_TRUE(workspace::sidecar_paths_cell().set(workspace::sidecar_paths_in(d)));
    return d;
  }();
  return dir;
}

class ZphLocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)stand_in_sidecar();
    shell::ShellContext ctx;
    shell::ResolvedAccess access;
    for (const char* name : {"zph_local_start", "zph_local_send", "zph_local_status", "zph_local_stop"}) {
      access.allowed_commands[name].push_back(test::local_entry());
    }
    ctx.authority = shell::Authority(std::move(access), {});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [](shell::Builder& b) {
      b.invoke_handler(test::client_command_handler());
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app_));
    for (const char* name : {"zph-local-event", "zph-local-stderr", "zph-local-exit"}) {
      app_->handle().listen(name, [this, name](const Json& payload) {
        std::lock_guard lk(mu_);
        events_.emplace_back(name, payload);
      });
    }
  }
  void TearDown() override {
    (void)stop_engine();
    app_.reset();
  }

  std::expected<Json, Json> page(const std::string& command, Json args = Json::object()) {
    return app_->backend().page_invoke("main", command, std::move(args));
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& [e, p] : events()) n += e == name ? 1 : 0;
    return n;
  }
  // The first string payload of `name` that `match` accepts, waiting for it.
  std::optional<std::string> wait_event(const std::string& name, const std::function<bool(const std::string&)>& match) {
    std::optional<std::string> found;
    test::eventually(
        [&] {
          for (const auto& [e, p] : events()) {
            if (e == name && p.is_string() && match(p.get<std::string>())) {
              found = p.get<std::string>();
              return true;
            }
          }
          return false;
        },
        kWait);
    return found;
  }
  fs::path data() const { return home_.path() / ".vt-data"; }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(ZphLocalCommands, StartTalkStatusAndStopLikeAPage) {
  // The exec host's token, which the engine could read from the data folder.
  test::write_text(workspace::exec_data_dir() / workspace::kExecHostTokenFile, "tok-exec-0123456789\n");
  auto started = page("zph_local_start", {{"cfg", {{"api_key", " sk-e2e-secret "}, {"mcp_key", "mk-e2e-secret"}}}});
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["ok"], true);
  ASSERT_TRUE((*started)["pid"].is_number_integer());
  const int pid = (*started)["pid"].get<int>();
  const fs::path ws = data() / "runtime" / "zph-work";
  EXPECT_EQ((*started)["workspace"], ws.string());
  EXPECT_EQ((*started)["provider"], "deepseek-official");
  EXPECT_EQ((*started)["model"], "deepseek-v4-flash");
  EXPECT_EQ((*started)["zph_home"], (data() / "runtime" / "zph-home").string());

  auto ready_line =
      wait_event("zph-local-event", [](const std::string& l) { return test::stand_in_ready(l).has_value(); });
  ASSERT_TRUE(ready_line.has_value());
  Json ready = *test::stand_in_ready(*ready_line);
  EXPECT_EQ(ready["pid"], test::innermost_pid(pid)) << "its number in its own PID namespace";
  EXPECT_EQ(ready["env"]["DEEPSEEK_API_KEY"], "sk-e2e-secret");
  const std::string path = ready["env"]["PATH"].get<std::string>();
  const std::string prefixes =
      (stand_in_sidecar() / "bash" / "usr" / "bin").string() + ":" + (stand_in_sidecar() / "bash").string();
  EXPECT_EQ(path.rfind(prefixes, 0), 0u) << path;
  EXPECT_TRUE(ready["env"]["DEEPSEEK_BASE_URL"].is_null());
  EXPECT_TRUE(wait_event("zph-local-stderr", [](const std::string& l) { return l == test::kStandInStderrLine; }));

  EXPECT_EQ(page("zph_local_send", {{"line", "hello \r\n"}}), Json(nullptr));
  EXPECT_TRUE(wait_event("zph-local-event", [](const std::string& l) { return test::stand_in_echo(l) == "hello"; }));
  EXPECT_EQ(page("zph_local_send", {{"line", "tok-exec-0123456789"}}), Json(nullptr));
  EXPECT_TRUE(wait_event("zph-local-event",
                         [](const std::string& l) { return test::stand_in_echo(l) == "tok-exec-0123456789"; }));

  EXPECT_EQ(page("zph_local_status"),
            (Json{{"pid", pid}, {"profile", "sdk"}, {"running", true}, {"workspace", ws.string()}}));
  ASSERT_TRUE(test::eventually([&] { return count("zph-local-exit") == 1; }, kWait));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(page("zph_local_stop"), Json(true));
  EXPECT_GE(std::chrono::steady_clock::now() - before, Ms{400});
  EXPECT_EQ(test::read_text(ws / test::kShutdownSeenFile), host::kShutdownLine);
  EXPECT_EQ(page("zph_local_status"), (Json{{"running", false}}));
  EXPECT_EQ(page("zph_local_stop"), Json(false));
  EXPECT_EQ(page("zph_local_send", {{"line", "hello"}}), std::unexpected(Json("本地 zph 未启动")));
  EXPECT_EQ(count("zph-local-exit"), 1u);
  for (const auto& [name, payload] : events()) {
    if (name == "zph-local-exit") {
      EXPECT_EQ(payload, (Json{{"code", 0}}));
    }
  }

  // The client log has the engine's lines, without the keys they held.
  const std::string log = test::client_log(home_.path());
  EXPECT_NE(log.find("[out] "), std::string::npos);
  EXPECT_NE(log.find("[err] " + std::string(test::kStandInStderrLine)), std::string::npos);
  for (const char* secret : {"sk-e2e-secret", "mk-e2e-secret", "tok-exec-0123456789"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ZphLocalCommands, AnEngineThatExitsByItselfIsReportedStopped) {
  // Relative: taken once, against the profile folder; the engine gets the
  // absolute canonical path.
  auto started = page("zph_local_start", {{"cfg", Json::array({"veltrano/./my ws"})}});
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["workspace"], (fs::canonical(home_.path()) / "veltrano" / "my ws").string());
  ASSERT_TRUE(wait_event("zph-local-event", [](const std::string& l) { return test::stand_in_ready(l).has_value(); }));
  EXPECT_EQ(page("zph_local_send", {{"line", "exit"}}), Json(nullptr));
  EXPECT_TRUE(test::eventually([&] { return page("zph_local_status") == Json{{"running", false}}; }, kWait));
  EXPECT_EQ(page("zph_local_stop"), Json(false));
}

TEST_F(ZphLocalCommands, ABadSettingOrLineIsRefusedBeforeAnythingIsMade) {
  auto bad = page("zph_local_start", {{"cfg", {{"workspace", 5}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().get<std::string>().find("`cfg`"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "runtime"));

  auto no_line = page("zph_local_send", Json::object());
  ASSERT_FALSE(no_line.has_value());
  EXPECT_NE(no_line.error().get<std::string>().find("`line`"), std::string::npos);
  EXPECT_EQ(page("zph_local_send", {{"line", ""}}), std::unexpected(Json("本地 zph 未启动")));
}

TEST_F(ZphLocalCommands, AWorkspaceOutsideTheAppFolderIsRefusedBeforeAnythingIsMade) {
  // The root folder as the engine's sandbox: the grant flow refuses it.
  auto r = page("zph_local_start", {{"cfg", {{"workspace", "/"}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("无法确定可授权的目录（/ 位于盘根）—— 请指定其下的具体文件夹"));
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(page("zph_local_status"), (Json{{"running", false}}));
}

TEST_F(ZphLocalCommands, WithoutASidecarTheStartFailsBeforeCreatingAnything) {
  host::EngineSlot slot;
  auto r = start_engine_host_in(app_->handle(), ZphLocalConfig{}, EngineWorkspace{}, std::nullopt, slot);
  EXPECT_EQ(r, fail("未找到 sidecar（客户端未正确安装）"));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(ZphLocalCommands, SkillFoldersAreTheExistingCandidates) {
  // The engine home's skills exist, the sidecar's do not: only the former
  // reaches the patch file.
  fs::create_directories(data() / "runtime" / "zph-home" / "skills");
  auto started = page("zph_local_start", {{"cfg", Json::object()}});
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  const std::string patch = test::read_text((*started)["config"].get<std::string>());
  EXPECT_NE(patch.find((data() / "runtime" / "zph-home" / "skills").string()), std::string::npos) << patch;
  EXPECT_EQ(patch.find((stand_in_sidecar() / "skills").string()), std::string::npos) << patch;
}

// ----- The engine's workspace and the grant flow ----------------------------

// A host environment of the test's own: the temporary profile folder, the
// client's own root checks against it, questions answered by the test
// through the store (as the page's answer command does).
class WorkspaceEnv final : public host::HostEnv {
 public:
  explicit WorkspaceEnv(fs::path home) : home_(std::move(home)) {
    refs_.profile = home_.string();
    refs_.users = home_.parent_path().string();
  }
  std::optional<fs::path> home_dir() const override { return home_; }
  std::string app_name() const override { return "veltrano"; }
  std::vector<std::string> sandbox_rules() const override { return {}; }
  host::RootCheck validate_grant_root(const std::vector<std::string>& candidates) const override {
    return workspace::validate_sandbox_paths(candidates, refs_);
  }
  host::RootCheck validate_new_grant_root(const std::string& folder) const override {
    return workspace::validate_new_sandbox_root(folder, refs_);
  }
  void append_audit(const nlohmann::json& record) const override {
    std::lock_guard lk(mu_);
    actions_.push_back(record.value("action", ""));
  }
  host::GrantSwitches grant_switches() const override { return {.ask = true, .throttle = false}; }
  void ask_grant_native(const host::PendingGrantView&, std::function<void(bool)> on_answer) const override {
    on_answer(false);
  }
  std::vector<std::string> actions() const {
    std::lock_guard lk(mu_);
    return actions_;
  }

 private:
  fs::path home_;
  workspace::RootReferences refs_ = workspace::current_root_references();
  mutable std::mutex mu_;
  mutable std::vector<std::string> actions_;
};

class EngineWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.set_grant_ui_ready();
    fs::create_directories(home_ / "veltrano");
    fs::create_directories(outside_);
    fs::create_directory_symlink(outside_, home_ / "veltrano" / "leak");
  }
  std::future<Result<EngineWorkspace>> settle(std::string field) {
    return boost::asio::co_spawn(rt_.executor(),
                                 settle_engine_workspace(workspace::GrantGate{&store_, env_}, std::move(field)),
                                 boost::asio::use_future);
  }
  static Result<EngineWorkspace> get(std::future<Result<EngineWorkspace>>& f) {
    if (f.wait_for(kWait) != std::future_status::ready) return fail("no answer");
    return f.get();
  }
  // Answers the one waiting question once it is there; the folder it
  // offered to grant (which is also the target it named).
  std::string answer(host::GrantVerdict verdict) {
    EXPECT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }, kWait));
    auto view = store_.peek_pending_grant();
    if (!view) return {};
    EXPECT_EQ(view->path, view->root) << "the question names the workspace itself";
    EXPECT_EQ(view->op, host::GrantOp::Write);
    EXPECT_TRUE(store_.answer_grant(view->id, verdict).has_value());
    return view->root;
  }

  test::TempHome temp_;
  const fs::path home_ = fs::canonical(temp_.path());
  const fs::path outside_ = home_ / "elsewhere";
  ManualClock clock_;
  host::GrantStore store_{clock_};
  std::shared_ptr<WorkspaceEnv> env_ = std::make_shared<WorkspaceEnv>(home_);
  Runtime rt_{1, 1};
};

TEST_F(EngineWorkspaceTest, InsideTheAppFolderNothingIsAsked) {
  struct Case {
    std::string field;
    std::optional<std::string> path;
  } cases[] = {
      {"  ", std::nullopt},
      {"veltrano/a", (home_ / "veltrano" / "a").string()},
      {" veltrano//b/../c ", (home_ / "veltrano" / "c").string()},
      {(home_ / "veltrano" / "d").string(), (home_ / "veltrano" / "d").string()},
  };
  for (const auto& c : cases) {
    auto f = settle(c.field);
    auto ws = get(f);
    ASSERT_TRUE(ws.has_value()) << c.field << ": " << ws.error();
    EXPECT_EQ(ws->path, c.path) << c.field;
  }
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_TRUE(env_->actions().empty());
  EXPECT_FALSE(fs::exists(home_ / "veltrano" / "a")) << "nothing is made while judging";
}

// Outside the app folder the user decides on the workspace itself: a
// user's existing project folder, a new one directly in the profile folder,
// one under missing parents. A no refuses it; a yes gives it, still made
// of nothing.
TEST_F(EngineWorkspaceTest, ElsewhereTheUserDecidesOnTheWorkspaceItself) {
  fs::create_directories(outside_ / "project");
  struct Case {
    std::string field;
    std::string asked;  // the canonical folder the question names
  } cases[] = {
      {(outside_ / "project").string(), (outside_ / "project").string()},              // exists
      {(home_ / "new").string(), (home_ / "new").string()},                            // directly in the profile folder
      {(outside_ / "a" / "b" / "c").string(), (outside_ / "a" / "b" / "c").string()},  // missing parents
      {"elsewhere/rel", (outside_ / "rel").string()},              // relative: against the profile folder
      {"veltrano/leak/through", (outside_ / "through").string()},  // a link out of the app folder
      {"veltrano/../elsewhere/up", (outside_ / "up").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const bool existed = fs::exists(c.asked);
    auto denied = settle(c.field);
    EXPECT_EQ(answer(host::GrantVerdict::Deny), c.asked);
    auto refused = get(denied);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "用户未授权访问 " + c.asked +
                  "（已明确【拒绝】该位置的写入文件）。请立即停止本次操作并询问用户，不要换路径或方式继续重试——"
                  "再次尝试将被直接拒绝。");
    auto allowed = settle(c.field);
    EXPECT_EQ(answer(host::GrantVerdict::AllowOnce), c.asked);
    auto ws = get(allowed);
    ASSERT_TRUE(ws.has_value()) << ws.error();
    EXPECT_EQ(ws->path, c.asked);
    EXPECT_EQ(fs::exists(c.asked), existed) << "nothing is made while judging";
  }
}

TEST_F(EngineWorkspaceTest, TheRootTheProfileFolderAndSystemFoldersAreRefusedUnasked) {
  fs::create_directories(outside_ / "file-parent");
  test::write_text(outside_ / "file-parent" / "a.txt", "x");
  struct Case {
    std::string field;
    std::string error;
  } cases[] = {
      {"/", "无法确定可授权的目录（/ 位于盘根）—— 请指定其下的具体文件夹"},
      {home_.string(), "该位置不可授权：" + home_.string() + "（不允许整个用户目录，可指定其下的具体子目录）"},
      {"/etc", "该位置不可授权：/etc（属系统目录范围）"},
      {"/usr/share/vt-no-such-workspace", "该位置不可授权：/usr/share/vt-no-such-workspace（属系统目录范围）"},
      {(outside_ / "file-parent" / "a.txt").string(),
       "目标 " + (outside_ / "file-parent" / "a.txt").string() + " 不是目录，无法作为工作目录。"},
  };
  for (const auto& c : cases) {
    auto f = settle(c.field);
    auto r = get(f);
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error(), c.error) << c.field;
  }
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_FALSE(fs::exists("/usr/share/vt-no-such-workspace"));
}

// After the yes the start makes the folder and its missing parents and the
// engine runs in it; a real folder outside is used as it is.
TEST_F(EngineWorkspaceTest, AnAllowedWorkspaceIsMadeByTheStartAndTheEngineRunsInIt) {
  fs::create_directories(outside_ / "project");
  test::write_text(outside_ / "project" / "keep.txt", "mine");
  auto app = test::client_command_app({});
  ASSERT_TRUE(test::wait_main_window(*app));
  for (const fs::path& folder : {outside_ / "x" / "y" / "ws", outside_ / "project"}) {
    SCOPED_TRACE(folder.string());
    auto allowed = settle(folder.string());
    EXPECT_EQ(answer(host::GrantVerdict::AllowOnce), folder.string());
    auto ws = get(allowed);
    ASSERT_TRUE(ws.has_value()) << ws.error();
    host::EngineSlot slot;
    auto r = start_engine_host_in(app->handle(), ZphLocalConfig{}, *ws, workspace::sidecar_paths_in(stand_in_sidecar()),
                                  slot);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["workspace"], folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(slot.status()["workspace"], folder.string());
    EXPECT_TRUE(slot.stop());
  }
  EXPECT_EQ(test::read_text(outside_ / "project" / "keep.txt"), "mine");
}

TEST_F(EngineWorkspaceTest, AJudgedFolderThatNowLeadsElsewhereFailsTheStart) {
  // Judged as new folders; by the start the folder itself, or a missing
  // parent on the way to it, is a link out. Nothing is made out there.
  struct Case {
    std::string judged;
    fs::path link;
    fs::path made_outside;  // what following the link would make
  } cases[] = {
      {(home_ / "veltrano" / "moved").string(), home_ / "veltrano" / "moved", outside_},
      {(home_ / "veltrano" / "swap" / "ws").string(), home_ / "veltrano" / "swap", outside_ / "ws"},
  };
  auto app = test::client_command_app({});
  ASSERT_TRUE(test::wait_main_window(*app));
  for (const auto& c : cases) {
    fs::create_directory_symlink(outside_, c.link);
    host::EngineSlot slot;
    auto r = start_engine_host_in(app->handle(), ZphLocalConfig{}, EngineWorkspace{c.judged},
                                  workspace::sidecar_paths_in(stand_in_sidecar()), slot);
    ASSERT_FALSE(r.has_value()) << c.judged;
    EXPECT_EQ(r.error(), "创建工作目录失败: " + c.judged + " 已不是授权时的位置");
    EXPECT_EQ(slot.status(), (Json{{"running", false}}));
    if (c.made_outside != outside_) {
      EXPECT_FALSE(fs::exists(c.made_outside)) << c.judged;
    }
  }
}

}  // namespace
}  // namespace vt::zph_local
