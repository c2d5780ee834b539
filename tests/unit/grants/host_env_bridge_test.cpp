// The host environment bridge: its switches, the native dialog (texts,
// buttons, which answers count as yes) and the audit records it writes.
#include "src/grants/host_env_bridge.hpp"

#include <gtest/gtest.h>

#include <future>

#include "src/records/audit.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::grants {
namespace {

using json::Json;
using shell::headless::MessageScript;

using host::GrantKind;
using host::GrantOp;

host::PendingGrantView view_of(GrantOp op, GrantKind kind) {
  host::PendingGrantView v;
  v.id = "g1-0";
  v.path = "/home/u/projects/a.txt";
  v.root = "/home/u/projects";
  v.op = op;
  v.kind = kind;
  v.summary = "S";
  v.session_note = "N";
  return v;
}

TEST(HostEnvBridge, SwitchesAreOnOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> ask, throttle;
    bool want_ask, want_throttle;
  } cases[] = {
      {std::nullopt, "1", false, true}, {"1", std::nullopt, true, false}, {"true", "1 ", false, false},
      {"", "01", false, false},         {" 1", "1", false, true},
  };
  for (const auto& c : cases) {
    test::ScopedEnv ask("VT_LOCAL_GRANT_ASK", c.ask);
    test::ScopedEnv throttle("VT_GRANT_THROTTLE", c.throttle);
    auto sw = grant_switches_from_environment();
    EXPECT_EQ(sw.ask, c.want_ask) << c.ask.value_or("<unset>");
    EXPECT_EQ(sw.throttle, c.want_throttle) << c.throttle.value_or("<unset>");
    // The process-wide bridge reads the environment on every call.
    auto env = host_env_instance()->grant_switches();
    EXPECT_EQ(env.ask, c.want_ask);
    EXPECT_EQ(env.throttle, c.want_throttle);
  }
}

TEST(HostEnvBridge, TheSwitchesComeFromTheSourceItWasGiven) {
  test::ScopedEnv ask("VT_LOCAL_GRANT_ASK", "1");
  HostEnvBridge bridge([] { return host::GrantSwitches{false, true}; }, std::make_shared<DialogApp>());
  auto sw = bridge.grant_switches();
  EXPECT_FALSE(sw.ask);
  EXPECT_TRUE(sw.throttle);
}

TEST(HostEnvBridge, TheDialogTextNamesTheActionTargetScopeAndNotes) {
  struct Case {
    GrantOp op;
    GrantKind kind;
    const char* label;
  } cases[] = {
      {GrantOp::Read, GrantKind::Other, "读取（工作区外文件）"},
      {GrantOp::List, GrantKind::Other, "列出（工作区外目录）"},
      {GrantOp::Write, GrantKind::Rewrite, "改写（覆盖已有文件）"},
      {GrantOp::Write, GrantKind::Other, "写入（工作区外位置）"},
      {GrantOp::Exec, GrantKind::Other, "在工作区外目录执行命令"},
      {GrantOp::Delete, GrantKind::Delete, "删除本机文件"},
      {static_cast<GrantOp>(99), GrantKind::Other, "访问本机工作区之外的位置"},  // none of the five
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_ask_text(view_of(c.op, c.kind)),
              std::string("AI 助手请求在工作区外执行「") + c.label +
                  "」：\n\n目标：/home/u/projects/a.txt\n授权范围：/home/u/projects\n\n说明：S\nN\n\n是否允许这一次？")
        << int(c.op) << " " << int(c.kind);
  }
  // A folder is asked about once: no note on what would still be asked.
  EXPECT_EQ(native_ask_text(view_of(GrantOp::Write, GrantKind::Folder)),
            "AI 助手请求在工作区外执行「设为工作区（工作区外目录）」：\n\n目标：/home/u/projects/a.txt\n"
            "授权范围：/home/u/projects\n\n说明：S\n\n是否允许这一次？");
  auto d = native_ask_dialog(view_of(GrantOp::Read, GrantKind::Other));
  EXPECT_EQ(d.title, "Veltrano · 授权请求");
  EXPECT_EQ(d.kind, shell::MessageKind::Warning);
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"允许这一次", "拒绝"}));
  EXPECT_EQ(d.default_button, 1u) << "Enter must refuse";
}

class HostEnvBridgeDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<test::HeadlessApp>(shell::ShellContext{}, [](shell::Builder&) {});
  }
  shell::headless::ScriptedServices& dialogs() { return app_->backend().scripted(); }

  // The bridge's answer to one question, and whether it came on the asking thread.
  std::pair<bool, bool> ask(const HostEnvBridge& bridge) {
    auto answer = std::make_shared<std::promise<std::pair<bool, bool>>>();
    auto got = answer->get_future();
    const auto asker = std::this_thread::get_id();
    bridge.ask_grant_native(view_of(GrantOp::Write, GrantKind::Other), [answer, asker](bool yes) {
      answer->set_value({yes, std::this_thread::get_id() == asker});
    });
    EXPECT_EQ(got.wait_for(test::kWait), std::future_status::ready);
    return got.get();
  }

  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(HostEnvBridgeDialog, OnlyTheAllowButtonIsAYes) {
  auto cell = std::make_shared<DialogApp>();
  ASSERT_TRUE(cell->set(app_->handle()));
  HostEnvBridge bridge({}, cell);
  struct Case {
    MessageScript script;
    bool yes;
  } cases[] = {
      {MessageScript::press(0), true},
      {MessageScript::press(1), false},
      {MessageScript::dismiss(), false},  // closed, or Escape
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    dialogs().queue_message(c.script);
    auto [yes, on_asker] = ask(bridge);
    EXPECT_EQ(yes, c.yes);
    EXPECT_FALSE(on_asker) << "the answer must not run on the asking thread";
    auto messages = dialogs().messages();
    ASSERT_EQ(messages.size(), ++shown);
    EXPECT_EQ(messages.back().title, "Veltrano · 授权请求");
    EXPECT_EQ(messages.back().message, native_ask_text(view_of(GrantOp::Write, GrantKind::Other)));
  }
}

TEST_F(HostEnvBridgeDialog, BeforeSetupGaveAHandleTheAnswerIsNoAndNothingIsShown) {
  HostEnvBridge bridge({}, std::make_shared<DialogApp>());
  bool answered = false;
  bool yes = true;
  bridge.ask_grant_native(view_of(GrantOp::Read, GrantKind::Other), [&](bool a) {
    answered = true;
    yes = a;
  });
  EXPECT_TRUE(answered) << "answered at once";
  EXPECT_FALSE(yes);
  EXPECT_TRUE(dialogs().messages().empty());
}

TEST(HostEnvBridgeAudit, OnlyActionTargetAndResultReachTheLogAndFailuresAreDropped) {
  test::TempHome home;
  HostEnvBridge bridge({}, std::make_shared<DialogApp>());
  bridge.append_audit(Json{{"action", "grant_denied"},
                           {"target", "/x/a.txt"},
                           {"result", "写入文件"},
                           {"ts", "forged"},
                           {"extra", {{"k", 1}}}});
  Json tail = records::audit_tail(std::nullopt);
  ASSERT_EQ(tail["items"].size(), 1u);
  const Json& rec = tail["items"][0];
  EXPECT_EQ(rec["action"], "grant_denied");
  EXPECT_EQ(rec["target"], "/x/a.txt");
  EXPECT_EQ(rec["result"], "写入文件");
  EXPECT_NE(rec["ts"], "forged");
  EXPECT_TRUE(rec["extra"].is_null());

  // A log that cannot be written changes nothing for the caller.
  auto log = records::audit_log_path();
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  bridge.append_audit(Json{{"action", "grant_denied"}, {"target", "/x/b.txt"}, {"result", "写入文件"}});
  EXPECT_TRUE(std::filesystem::is_directory(log));
}

}  // namespace
}  // namespace vt::grants
