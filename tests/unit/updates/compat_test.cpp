// The version handshake against the fake control plane and a stand-in
// verification script, with the client's own command table for vt_data_info.
#include "src/updates/compat.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/runtime.hpp"
#include "src/client/config.hpp"
#include "src/records/status_holders.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/stand_in_verifier.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::updates {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::VerifyMode;

TEST(VersionParts, EachOfTheFirstFourDotPartsIsADecimalOrZero) {
  struct Case {
    const char* text;
    VersionParts parts;
  } cases[] = {
      {"0.2.11", {0, 2, 11, 0}}, {"1.2.3-beta.4", {1, 2, 3, 0}}, {"v1.2", {0, 2, 0, 0}},
      {"1 . 2", {1, 2, 0, 0}},   {"1.2.3.4.5", {1, 2, 3, 4}},    {"", {0, 0, 0, 0}},
      {"+3.+4", {3, 4, 0, 0}},   {"+.1", {0, 1, 0, 0}},          {"4294967295.4294967296", {4294967295u, 0, 0, 0}},
      {"1..2", {1, 0, 2, 0}},    {"0x1.2", {0, 2, 0, 0}},        {"1.2\t", {1, 2, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_parts(c.text), c.parts) << c.text;
}

TEST(VersionParts, OwnVersionAgainstMinimums) {
  struct Case {
    const char* min;
    CompatDecision want;
  } cases[] = {
      {"0.2.11", CompatDecision::Ok},      {"0.2.12", CompatDecision::Below}, {"0.3", CompatDecision::Below},
      {"0.2.11.1", CompatDecision::Below}, {"0.2", CompatDecision::Ok},       {"0.2.10", CompatDecision::Ok},
      {"0.2.11-rc1", CompatDecision::Ok},  {"v1.0", CompatDecision::Ok},      {"v0.3.0", CompatDecision::Below},
      {" 0.3.0 ", CompatDecision::Below},  {"   ", CompatDecision::NoLimit},  {"", CompatDecision::NoLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_with_minimum("0.2.11", c.min), c.want) << c.min;
}

TEST(QuotedForm, EscapesWhatCouldForgeALogLine) {
  EXPECT_EQ(quoted_form(" 0.3.0 "), "\" 0.3.0 \"");
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_form("1\n[sys] forged\r\t"), "\"1\\n[sys] forged\\r\\t\"");
  EXPECT_EQ(quoted_form(std::string("x\0\x1b\x7f", 4)), "\"x\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quoted_form("\xc2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(quoted_form("版本"), "\"版本\"");
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogCapture::get().clear();
    app_ = test::client_command_app({"vt_data_info"});
    ASSERT_TRUE(test::wait_main_window(*app_));
    set_ws_url(fake_.ws_url());
    deps_.current = "0.2.11";
    deps_.updates_dir = home_.path() / "runtime" / "updates";
    deps_.verify = VerifyPaths{sidecar_.dir() / "python" / "bin" / "python3", sidecar_.dir()};
    deps_.variant = [] { return std::string("saas"); };
    deps_.http_timeout = std::chrono::milliseconds(5000);
  }
  static void set_ws_url(std::string url) {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = std::move(url);
  }
  void serve(Json manifest, int status = 200) {
    fake_.on_http("/api/v1/release/latest", test::HttpReply(status, manifest.dump()));
  }
  Json run() {
    Runtime::global().block_on(run_version_handshake(app_->handle(), deps_));
    return records::compat_status();
  }
  auto& dialogs() { return app_->backend().scripted(); }
  bool logged(log::Level level, const std::string& text) { return test::LogCapture::get().contains(level, text); }

  test::TempHome home_;
  test::FakeControlPlane fake_;
  test::StandInSidecar sidecar_;
  test::StandInVerifier verifier_{sidecar_.dir()};
  std::unique_ptr<test::HeadlessApp> app_;
  HandshakeDeps deps_;
};

TEST_F(Handshake, BelowATrustedMinimumWarnsTheUser) {
  serve(Json{{"min_client", "0.3.0"}, {"latest", "0.3.1"}, {"url", "https://dl.example/get"}, {"sig", "abc"}});
  Json status = run();
  EXPECT_EQ(status, (Json{{"checked", true},
                          {"current", "0.2.11"},
                          {"decision", "below"},
                          {"error", ""},
                          {"latest", "0.3.1"},
                          {"min_client", "0.3.0"},
                          {"min_client_verified", true},
                          {"source", "online"}}));
  auto info = app_->backend().page_invoke("main", "vt_data_info", Json::object());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["version_compat"], status);

  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/release/latest?current=0.2.11&variant=saas");
  EXPECT_FALSE(test::find_header(seen[0].headers, "Authorization"));

  // The script got the manifest rewritten compactly, keys in byte order.
  auto calls = verifier_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Json{"--check-manifest", "--manifest-json",
                            R"({"latest":"0.3.1","min_client":"0.3.0","sig":"abc","url":"https://dl.example/get"})"}));

  ASSERT_TRUE(test::eventually([&] { return dialogs().messages().size() == 1; }));
  const auto shown = dialogs().messages()[0];
  EXPECT_EQ(shown.title, "Veltrano · 需要升级客户端");
  EXPECT_EQ(shown.kind, shell::MessageKind::Warning);
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"打开下载页", "仍要继续"}));
  EXPECT_EQ(shown.message,
            "客户端版本过低\n\n当前版本：0.2.11\n云端要求最低：0.3.0\n\n"
            "低于最低版本的客户端可能出现功能异常（表现为\"功能时有时无\"），建议立即升级。");
  EXPECT_TRUE(logged(log::Level::Info,
                     "[compat] 版本握手：current=0.2.11 min_client=\"0.3.0\" verified=true "
                     "latest=\"0.3.1\" source=online decision=Below"));
}

TEST_F(Handshake, AnUntrustedMinimumShowsNoDialog) {
  verifier_.set_mode(VerifyMode::Distrust);
  serve(Json{{"min_client", "0.3.0"}});
  Json status = run();
  EXPECT_EQ(status["decision"], "below");
  EXPECT_EQ(status["min_client_verified"], false);
  EXPECT_TRUE(logged(log::Level::Warn, "[compat] 云端 min_client=\"0.3.0\" 未通过第二签名校验 ⇒ 忽略，不做升级提示"));
  EXPECT_TRUE(dialogs().messages().empty());
}

TEST_F(Handshake, VerdictsOfTheScript) {
  struct Case {
    VerifyMode mode;
    bool verified;
    const char* warning;  // the fallback's reason, or none
  } cases[] = {
      {VerifyMode::TrueAsString, false, nullptr},     {VerifyMode::NonZeroTrust, true, nullptr},
      {VerifyMode::NotJson, true, "输出不可解析："},  {VerifyMode::TrailingEmpty, true, "输出不可解析："},
      {VerifyMode::NoOutput, true, "输出不可解析："},
  };
  // The decision is Ok here: the script still runs, and only the flag shows.
  serve(Json{{"min_client", "0.2.0"}});
  for (const auto& c : cases) {
    test::LogCapture::get().clear();
    verifier_.set_mode(c.mode);
    Json status = run();
    EXPECT_EQ(status["decision"], "ok");
    EXPECT_EQ(status["min_client_verified"], c.verified) << static_cast<int>(c.mode);
    const std::string fallback = "[compat] min_client 验签不可用，退回仅提示：";
    EXPECT_EQ(logged(log::Level::Warn, fallback + (c.warning ? c.warning : "")), c.warning != nullptr)
        << static_cast<int>(c.mode);
  }
  EXPECT_TRUE(dialogs().messages().empty());
}

TEST_F(Handshake, WithoutASidecarTheMinimumStillCounts) {
  deps_.verify.reset();
  serve(Json{{"min_client", "0.3.0"}, {"url", ""}});
  dialogs().queue_message_answer(0);
  Json status = run();
  EXPECT_EQ(status["min_client_verified"], true);
  EXPECT_TRUE(logged(log::Level::Warn, "[compat] min_client 验签不可用，退回仅提示：sidecar 未初始化（无法验签）"));
  ASSERT_TRUE(test::eventually([&] { return dialogs().messages().size() == 1; }));
  // A blank url: the first button opens nothing.
  ASSERT_TRUE(test::eventually([&] { return dialogs().open_messages() == 0; }));
  for (const auto& c : dialogs().calls()) EXPECT_NE(c.what, "open_url");
}

TEST_F(Handshake, NoMinimumRunsNoScript) {
  for (Json manifest : {Json{{"min_client", 3}}, Json{{"min_client", "  "}}, Json::array({1, 2}), Json("0.3.0")}) {
    serve(manifest);
    Json status = run();
    EXPECT_EQ(status["decision"], "no_limit") << manifest;
    EXPECT_EQ(status["min_client_verified"], true);
    EXPECT_EQ(status["latest"], "");
  }
  EXPECT_TRUE(verifier_.calls().empty());
}

TEST_F(Handshake, TheOfflineManifestComesFirstAndABrokenOneIsPassedOver) {
  fs::create_directories(deps_.updates_dir);
  test::write_text(deps_.updates_dir / "manifest.json", R"({"min_client": "0.1"})");
  serve(Json{{"min_client", "9.0"}});
  Json status = run();
  EXPECT_EQ(status["source"], "offline");
  EXPECT_EQ(status["decision"], "ok");
  EXPECT_TRUE(fake_.http_requests().empty());

  test::write_text(deps_.updates_dir / "manifest.json", "{broken");
  status = run();
  EXPECT_EQ(status["source"], "online");
  EXPECT_EQ(status["decision"], "below");
}

TEST_F(Handshake, SkippedWhenNoManifestCanBeObtained) {
  struct Case {
    std::string ws_url;
    int status;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"", 200, "{}", "未配置控制面地址"},
      {"ftp://x", 200, "{}", "未配置控制面地址"},
      {"WS_FAKE", 502, "<html>bad gateway</html>", "清单解析失败: "},
      {"ws://127.0.0.1:1/ws", 200, "{}", "网络不可达: "},
  };
  for (const auto& c : cases) {
    set_ws_url(c.ws_url == "WS_FAKE" ? fake_.ws_url() : c.ws_url);
    fake_.on_http("/api/v1/release/latest", test::HttpReply(c.status, c.body));
    Json status = run();
    EXPECT_EQ(status["checked"], true);
    EXPECT_EQ(status["decision"], "unknown");
    EXPECT_EQ(status["source"], "none");
    EXPECT_EQ(status["current"], "0.2.11");
    EXPECT_TRUE(status["error"].get<std::string>().starts_with(c.error_prefix)) << status;
    EXPECT_EQ(status.size(), 5u);
  }
  // A 404 with a JSON body is a manifest like any other.
  set_ws_url(fake_.ws_url());
  serve(Json::object(), 404);
  EXPECT_EQ(run()["decision"], "no_limit");
}

// A minimum the script never confirmed sends the user only to the control
// plane's own origin; one too large to hand over is not confirmed at all.
TEST_F(Handshake, AnUnconfirmedMinimumOpensOnlyTheControlPlanesAddress) {
  const std::string outside = "https://attacker.example/phish";
  const std::string own = fake_.http_base() + "/download/latest";
  const std::string pad(kMaxManifestArgBytes + 1, 'x');
  struct Case {
    const char* what;
    VerifyMode mode;
    bool padded;
    bool offline;
  } cases[] = {
      {"padded reply", VerifyMode::Trust, true, false},
      {"padded offline manifest", VerifyMode::Trust, true, true},
      {"crashing script", VerifyMode::Crash, false, false},
      {"non-JSON last line", VerifyMode::NotJson, false, false},
  };
  const std::string refused_open = "[compat] 最低版本未经验签确认，下载页地址不是控制面自己的地址 ⇒ 不打开";
  for (const auto& c : cases) {
    for (const std::string& url : {outside, own}) {
      SCOPED_TRACE(std::string(c.what) + " " + url);
      test::LogCapture::get().clear();
      verifier_.set_mode(c.mode);
      Json manifest{{"min_client", "9.9.9"}, {"url", url}};
      if (c.padded) manifest["pad"] = pad;
      fs::remove_all(deps_.updates_dir);
      if (c.offline) {
        fs::create_directories(deps_.updates_dir);
        test::write_text(deps_.updates_dir / "manifest.json", manifest.dump());
      } else {
        serve(manifest);
      }
      const auto calls_before = verifier_.calls().size();
      const auto dialogs_before = dialogs().messages().size();
      const auto services_before = dialogs().calls().size();
      if (!c.padded) dialogs().queue_message_answer(0);
      Json status = run();
      EXPECT_EQ(status["decision"], "below");
      if (c.padded) {
        EXPECT_EQ(status["min_client_verified"], false);
        EXPECT_EQ(verifier_.calls().size(), calls_before) << "the script never got it";
        EXPECT_TRUE(logged(log::Level::Warn, "[compat] 发布清单过大（"));
        EXPECT_EQ(dialogs().messages().size(), dialogs_before);
        continue;
      }
      // The warning itself still shows when verification cannot run.
      EXPECT_EQ(status["min_client_verified"], true);
      ASSERT_TRUE(test::eventually([&] { return dialogs().messages().size() == dialogs_before + 1; }));
      auto opened = [&] {
        std::vector<std::string> out;
        auto calls = dialogs().calls();
        for (auto i = services_before; i < calls.size(); ++i) {
          if (calls[i].what == "open_url") out.push_back(calls[i].arg);
        }
        return out;
      };
      // The answer handler runs after the dialog has closed: wait for what it does.
      if (url == own) {
        ASSERT_TRUE(test::eventually([&] { return !opened().empty(); }));
        EXPECT_EQ(opened(), std::vector<std::string>{own});
        EXPECT_FALSE(logged(log::Level::Warn, refused_open));
      } else {
        ASSERT_TRUE(test::eventually([&] { return logged(log::Level::Warn, refused_open); }));
        EXPECT_TRUE(opened().empty());
      }
    }
  }
}

TEST_F(Handshake, AConfirmedMinimumOpensItsOwnAddress) {
  serve(Json{{"min_client", "9.9.9"}, {"url", "https://dl.example/get"}});
  dialogs().queue_message_answer(0);
  EXPECT_EQ(run()["min_client_verified"], true);
  ASSERT_TRUE(
      test::eventually([&] { return !dialogs().calls().empty() && dialogs().calls().back().what == "open_url"; }));
  EXPECT_EQ(dialogs().calls().back().arg, "https://dl.example/get");
}

TEST_F(Handshake, TheFirstButtonOpensOnlyWebAddresses) {
  struct Case {
    const char* url;
    const char* opened;  // or none
  } cases[] = {
      {"  https://dl.example/get  ", "https://dl.example/get"},
      {"http://dl.example/", "http://dl.example/"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    const auto before = dialogs().calls().size();
    on_upgrade_prompt_answer(app_->handle(), c.url, true, UpgradeLinkTrust{});
    on_upgrade_prompt_answer(app_->handle(), c.url, false, UpgradeLinkTrust{});
    auto calls = dialogs().calls();
    if (c.opened) {
      ASSERT_EQ(calls.size(), before + 1) << c.url;
      EXPECT_EQ(calls.back().what, "open_url");
      EXPECT_EQ(calls.back().arg, c.opened);
    } else {
      EXPECT_EQ(calls.size(), before) << c.url;
    }
  }
}

}  // namespace
}  // namespace vt::updates
