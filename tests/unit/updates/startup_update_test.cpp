// The start-up update check through the shell's updater against the fake
// control plane, with throwaway minisign keys, scripted dialogs and a
// stand-in installer; the process end is recorded instead of taken.
#include "src/updates/startup_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "src/records/status_holders.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::updates {
namespace {

namespace fs = std::filesystem;
using json::Json;
using shell::headless::MessageScript;

constexpr const char* kManifestPath = "/api/v1/release/updater.json";
constexpr const char* kArtifactPath = "/dl/installer";

TEST(UpdateOffer, ForcedOnlyBelowAVerifiedMinimum) {
  struct Case {
    Json compat;
    bool forced;
  } cases[] = {
      {Json{{"decision", "below"}, {"min_client_verified", true}}, true},
      {Json{{"decision", "below"}, {"min_client_verified", false}}, false},
      {Json{{"decision", "below"}}, false},
      {Json{{"decision", "below"}, {"min_client_verified", "true"}}, false},
      {Json{{"checked", false}}, false},
      {Json{{"decision", "ok"}, {"min_client_verified", true}}, false},
      {Json{{"decision", "unknown"}, {"min_client_verified", true}}, false},
      {Json::array({"below", true}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_is_forced(c.compat), c.forced) << c.compat;
}

TEST(UpdateOffer, Messages) {
  const std::string tail = "\n\n是否现在更新？\n点击「立即更新」将自动下载并安装，完成后客户端会自动重启。";
  UpdateOffer plain = compose_update_offer("0.2.11", "0.3.0", " \n\t ", false);
  EXPECT_EQ(plain.message, "发现新版本\n\n当前版本：0.2.11\n最新版本：0.3.0" + tail);
  EXPECT_EQ(plain.buttons, (std::vector<std::string>{"立即更新", "稍后"}));
  UpdateOffer noted = compose_update_offer("0.2.11", "0.3.0", "\u3000 修复若干问题\n", false);
  EXPECT_EQ(noted.message, "发现新版本\n\n当前版本：0.2.11\n最新版本：0.3.0\n\n更新说明：修复若干问题" + tail);
  UpdateOffer urgent = compose_update_offer("0.2.11", "0.3.0", "never shown", true);
  EXPECT_EQ(urgent.message,
            "必须更新客户端\n\n当前版本：0.2.11\n最新版本：0.3."
            "0\n\n当前版本已低于云端支持的最低要求，继续使用可能出现功能异常。\n"
            "点击「立即更新」将自动下载并安装，完成后客户端会自动重启。");
  EXPECT_EQ(urgent.buttons, (std::vector<std::string>{"立即更新"}));
}

// The trusted comment that binds a signature to release 0.3.0 of this platform.
std::string bound_comment(const std::string& version = "0.3.0") {
  return "version:" + version + " platform:" + std::string(shell::plugins::updater::kPlatform);
}

class StartupUpdate : public test::MinisignSuite {
 protected:
  void SetUp() override {
    test::LogCapture::get().clear();
    records::store_compat_status(records::unchecked_status());
    records::store_update_status(records::unchecked_status());
    fs::create_directories(home_.path() / "tmp");
    marker_ = home_.path() / "marker";
    installer_ = "#!/bin/sh\necho \"$@\" > '" + marker_.string() + ".tmp' && mv '" + marker_.string() + ".tmp' '" +
                 marker_.string() + "'\n";
  }
  void TearDown() override { app_.reset(); }

  void start(Json endpoints) {
    shell::ShellContext ctx;
    ctx.package.version = "0.2.11";
    ctx.plugin_settings.emplace("updater", Json{{"endpoints", std::move(endpoints)},
                                                {"pubkey", key->public_setting()},
                                                {"windows", {{"installMode", "passive"}}}});
    auto env = std::make_shared<shell::plugins::updater::UpdaterEnv>();
    env->fetch = test::client_updater_env()->fetch;
    env->exit_process = [codes = exit_codes_](int code) { codes->push_back(code); };
    env->temp_root = home_.path() / "tmp";
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [&](shell::Builder& b) {
      b.plugin(shell::plugins::updater::plugin());
      b.manage(env);
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  void start() { start(Json::array({fake_.http_base() + kManifestPath})); }
  void serve(const std::string& version, const std::string& signature, const std::string& artifact,
             const std::string& notes = "修复若干问题") {
    Json m{{"version", version},
           {"notes", notes},
           {"pub_date", "2026-12-01T00:00:00Z"},
           {"platforms", {{"linux-x86_64", {{"url", fake_.http_base() + kArtifactPath}, {"signature", signature}}}}}};
    fake_.on_http(kManifestPath, test::HttpReply(200, m.dump()));
    fake_.on_http(kArtifactPath, test::HttpReply(200, artifact));
  }
  void check() { Runtime::global().block_on(run_update_check(app_->handle())); }
  auto& dialogs() { return app_->backend().scripted(); }
  bool logged(const std::string& text) { return test::LogCapture::get().contains(text); }
  std::string client_log() {
    std::string all;
    for (const auto& e : fs::directory_iterator(home_.path() / ".vt-data" / "logs")) all += test::read_text(e.path());
    return all;
  }
  // The error dialog, once the install attempt failed.
  bool failed_dialog_shown() {
    return test::eventually([&] {
      for (const auto& m : dialogs().messages()) {
        if (m.title == "Veltrano · 更新失败") return true;
      }
      return false;
    });
  }

  test::TempHome home_;
  test::FakeControlPlane fake_;
  fs::path marker_;
  std::string installer_;
  std::shared_ptr<std::vector<int>> exit_codes_ = std::make_shared<std::vector<int>>();
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(StartupUpdate, AnAcceptedReleaseIsInstalledAndTheClientEnds) {
  start();
  // The tokens in any order, tab- or blank-separated, beside other ones.
  const std::string comment = "timestamp:1765000000\tplatform:" + std::string(shell::plugins::updater::kPlatform) +
                              "\tfile:setup version:0.3.0";
  serve("0.3.0", key->sign(installer_, test::MinisignKey::Form::Prehashed, comment), installer_);
  dialogs().queue_message_answer(0);
  check();
  EXPECT_EQ(records::update_check_status(), (Json{{"available", true},
                                                  {"checked", true},
                                                  {"current", "0.2.11"},
                                                  {"forced", false},
                                                  {"latest", "0.3.0"},
                                                  {"notes", "修复若干问题"}}));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker_); }));
  EXPECT_EQ(test::read_text(marker_), "--passive\n");
  ASSERT_TRUE(test::eventually([&] { return exit_codes_->size() == 1; }));
  EXPECT_EQ((*exit_codes_)[0], 0);

  auto shown = dialogs().messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Veltrano · 客户端更新");
  EXPECT_EQ(shown[0].kind, shell::MessageKind::Info);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"立即更新", "稍后"}));
  EXPECT_TRUE(logged("[updater] 发现新版本 0.3.0（当前 0.2.11，强制=false）"));
  EXPECT_TRUE(test::eventually([&] { return logged("[updater] 开始下载并安装 0.3.0"); }));
  const std::string log = client_log();
  EXPECT_NE(log.find("[自动更新] 发现新版本 0.3.0（当前 0.2.11）—— 已提示用户"), std::string::npos);
  EXPECT_NE(log.find("[自动更新] 开始下载并安装 0.3.0"), std::string::npos);
}

TEST_F(StartupUpdate, UrgentBelowAVerifiedMinimum) {
  start();
  records::store_compat_status(Json{{"checked", true}, {"decision", "below"}, {"min_client_verified", true}});
  serve("0.3.0", key->sign(installer_, test::MinisignKey::Form::Prehashed, bound_comment()), installer_);
  // Closing the urgent dialog postpones like the second button would.
  dialogs().queue_message_answer(std::nullopt);
  check();
  EXPECT_EQ(records::update_check_status()["forced"], true);
  auto shown = dialogs().messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"立即更新"}));
  EXPECT_TRUE(shown[0].message.starts_with("必须更新客户端"));
  EXPECT_NE(client_log().find("[自动更新] 发现新版本 0.3.0（当前 0.2.11，低于云端最低要求，强制升级）—— 已提示用户"),
            std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return logged("[updater] 用户选择稍后更新（0.3.0）"); }));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(exit_codes_->empty());
}

TEST_F(StartupUpdate, NothingToOffer) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json status;
  };
  Case cases[] = {
      {"no endpoints", [&] { start(Json::array()); },
       Json{{"available", false},
            {"checked", true},
            {"current", "0.2.11"},
            {"error", "初始化失败: Updater does not have any endpoints set."}}},
      {"not newer", [&] { start(), serve("0.2.11", key->sign(installer_), installer_); },
       Json{{"available", false}, {"checked", true}, {"current", "0.2.11"}}},
      {"a pre-release of this version", [&] { start(), serve("0.2.11-rc.1", key->sign(installer_), installer_); },
       Json{{"available", false}, {"checked", true}, {"current", "0.2.11"}}},
      {"no answer", [&] { start(Json::array({"http://127.0.0.1:1/api/v1/release/updater.json"})); }, Json()},
  };
  for (auto& c : cases) {
    app_.reset();
    c.arrange();
    check();
    Json status = records::update_check_status();
    if (c.status.is_null()) {
      EXPECT_TRUE(status["error"].get<std::string>().starts_with("检查失败: ")) << status;
      EXPECT_TRUE(logged("[updater] 检查更新失败："));
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
    EXPECT_TRUE(dialogs().messages().empty()) << c.what;
  }
  EXPECT_TRUE(logged("[updater] 初始化失败（未配置 endpoints？开发模式？）：Updater does not have any endpoints set."));
  EXPECT_TRUE(logged("[updater] 已是最新版本（0.2.11）"));
}

TEST_F(StartupUpdate, AnUnverifiedInstallerNeverRuns) {
  const auto form = test::MinisignKey::Form::Prehashed;
  const std::string good = key->sign_file(installer_, form, bound_comment());
  auto edit_comment = [](std::string sig) {
    const auto at = sig.find("\ntrusted comment: ");
    return sig.insert(sig.find('\n', at + 1), " x");
  };
  std::string flipped = installer_;
  flipped[flipped.size() - 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string signature;
    std::string artifact;
  } cases[] = {
      {"another key", other->sign(installer_, form, bound_comment()), installer_},
      {"a flipped byte", key->sign(installer_, form, bound_comment()), flipped},
      {"an edited trusted comment", base64::encode(edit_comment(good)), installer_},
      {"a truncated signature", base64::encode(good.substr(0, good.size() / 2)), installer_},
      {"no signature", "", installer_},
  };
  for (const auto& c : cases) {
    app_.reset();
    start();
    serve("0.3.0", c.signature, c.artifact);
    dialogs().queue_message_answer(0);
    check();
    ASSERT_TRUE(failed_dialog_shown()) << c.what;
    const auto shown = dialogs().messages().back();
    EXPECT_EQ(shown.kind, shell::MessageKind::Error);
    EXPECT_TRUE(shown.buttons.empty());
    EXPECT_TRUE(shown.message.starts_with("更新失败\n\n")) << shown.message;
    EXPECT_TRUE(shown.message.ends_with("\n\n可稍后重试，或到官网手动下载安装包完成升级。"));
    EXPECT_FALSE(fs::exists(marker_)) << c.what;
    EXPECT_TRUE(exit_codes_->empty()) << c.what;
    EXPECT_EQ(records::update_check_status()["available"], true);
  }
  EXPECT_TRUE(logged("[updater] 下载/安装失败："));
  EXPECT_NE(client_log().find("[自动更新] 下载/安装失败："), std::string::npos);
}

// A signed installer is installed only as the release it was signed for:
// the trusted comment must name this version and this platform.
TEST_F(StartupUpdate, AnInstallerSignedForAnotherReleaseNeverRuns) {
  const auto form = test::MinisignKey::Form::Prehashed;
  const std::string platform(shell::plugins::updater::kPlatform);
  const std::string other_platform = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  struct Case {
    const char* what;
    std::string comment;  // empty: minisign's own, without the tokens
  } cases[] = {
      {"an older version", bound_comment("0.2.0")},
      {"another platform", "version:0.3.0 platform:" + other_platform},
      {"no tokens", ""},
      {"only the version", "version:0.3.0"},
      {"a second, other version", bound_comment() + " version:99.0.0"},
      {"a longer version", "version:0.3.0.1 platform:" + platform},
  };
  for (const auto& c : cases) {
    app_.reset();
    start();
    serve("0.3.0", key->sign(installer_, form, c.comment), installer_);
    dialogs().queue_message_answer(0);
    check();
    ASSERT_TRUE(failed_dialog_shown()) << c.what;
    EXPECT_EQ(dialogs().messages().back().message,
              "更新失败\n\n安装包签名不属于本次发布：签名的可信注释须写明 version:0.3.0 与 platform:" + platform +
                  "\n\n可稍后重试，或到官网手动下载安装包完成升级。")
        << c.what;
    EXPECT_FALSE(fs::exists(marker_)) << c.what;
    EXPECT_TRUE(exit_codes_->empty()) << c.what;
  }
}

TEST(InstallerBinding, ReadsTheTokensOfTheTrustedComment) {
  test::MinisignKey key;
  const auto form = test::MinisignKey::Form::Prehashed;
  struct Case {
    std::string comment;
    bool bound;
  } cases[] = {
      {"version:1.2.3 platform:linux-x86_64", true},
      {"platform:linux-x86_64\t\tversion:1.2.3  timestamp:5", true},
      {"version:1.2.3platform:linux-x86_64", false},
      {"version: 1.2.3 platform:linux-x86_64", false},
      {"Version:1.2.3 platform:linux-x86_64", false},
      {"version:1.2.3 platform:linux-x86_64 platform:linux-aarch64", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_bound_to(key.sign("bytes", form, c.comment), "1.2.3", "linux-x86_64").has_value(), c.bound)
        << c.comment;
  }
  EXPECT_FALSE(installer_bound_to("not base64", "1.2.3", "linux-x86_64").has_value());
}

}  // namespace
}  // namespace vt::updates
