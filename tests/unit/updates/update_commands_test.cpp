// check_update and download_update against the fake control plane, the
// update folder of a throwaway profile and a stand-in verification script.
#include "src/updates/update_commands.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "runtime/runtime.hpp"
#include "src/client/config.hpp"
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TEST(UpdatePackageName, LastSegmentOrTheDefault) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/dl/setup-0.3.exe", "setup-0.3.exe"},
      {"https://h/dl/x.exe?sig=abc#f", "x.exe?sig=abc#f"},
      {"https://h/dl/", "update-setup.exe"},
      {"https://h/dl/..", "update-setup.exe"},
      {"https://h/dl/.", "update-setup.exe"},
      {"https://h/dl/a\\b.exe", "update-setup.exe"},
      {"https://h/dl/c:x", "update-setup.exe"},
      {"https://h/dl/x\ny", "update-setup.exe"},
      {"plain-name", "plain-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_package_name(c.url), c.name) << c.url;
  EXPECT_EQ(loggable_package_path("/u/downloads/x.exe?sig=secret#f"), "/u/downloads/x.exe");
}

TEST(UpdateVerdict, PassesOnlyAnHonestOk) {
  struct Case {
    const char* verdict;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"ok": true})", std::nullopt},
      {R"({"ok": true, "signature_valid": true, "sha256_match": true, "error": "x"})", std::nullopt},
      {R"({"ok": true, "signature_valid": false})", "签名无效（清单被篡改或公钥不符）"},
      {R"({"ok": true, "sha256_match": false})", "SHA256 不匹配（包内容被替换）"},
      {R"({"ok": false, "signature_valid": false, "sha256_match": false, "error": "坏包"})",
       "签名无效（清单被篡改或公钥不符）；SHA256 不匹配（包内容被替换）；坏包"},
      {R"({"ok": false})", "校验未通过"},
      {R"({"ok": "true"})", "校验未通过"},
      {R"({"ok": false, "error": ""})", "校验未通过"},
      {R"("ok")", "校验未通过"},
      {R"([true])", "校验未通过"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_verdict_failure(Json::parse(c.verdict)), c.failure) << c.verdict;
}

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LogCapture::get().clear();
    set_ws_url(fake_.ws_url());
    deps_.current = "0.2.11";
    deps_.updates_dir = home_.path() / "runtime" / "updates";
    deps_.verify = VerifyPaths{sidecar_.dir() / "python" / "bin" / "python3", sidecar_.dir()};
    deps_.variant = [] { return std::string("saas"); };
    deps_.check_timeout = std::chrono::milliseconds(5000);
  }
  static void set_ws_url(std::string url) {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = std::move(url);
  }
  void offline(const std::string& manifest) {
    fs::create_directories(deps_.updates_dir);
    test::write_text(deps_.updates_dir / "manifest.json", manifest);
  }
  client::Reply check() { return Runtime::global().block_on(check_update_impl(deps_)); }
  client::Reply download(std::string url, std::string sha, std::optional<Json> manifest = std::nullopt) {
    return Runtime::global().block_on(
        download_update_package(deps_, std::move(url), std::move(sha), std::move(manifest)));
  }
  fs::path downloads() const { return deps_.updates_dir / "downloads"; }

  test::TempHome home_;
  test::FakeControlPlane fake_;
  test::StandInSidecar sidecar_;
  test::StandInVerifier verifier_{sidecar_.dir()};
  UpdateCommandDeps deps_;
};

TEST_F(UpdateCommands, CheckOnlineAsksTheReleaseEndpoint) {
  fake_.on_http("/api/v1/release/latest",
                test::HttpReply(200, R"({"version": "0.3.0", "current": "9", "available": true, "source": "cdn"})"));
  client::Reply r = check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"available", true}, {"current", "0.2.11"}, {"source", "online"}, {"version", "0.3.0"}}));
  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/release/latest?current=0.2.11&variant=saas");
  EXPECT_FALSE(test::find_header(seen[0].headers, "Authorization"));
}

TEST_F(UpdateCommands, CheckOnlineAnswers) {
  // Several closing slashes of the base all go.
  set_ws_url(fake_.http_base() + "///");
  struct Case {
    int status;
    std::string body;
    std::optional<Json> reply;  // none: rejected
  } cases[] = {
      {404, R"({"error": "none"})", Json{{"current", "0.2.11"}, {"error", "none"}, {"source", "online"}}},
      {200, "[1, 2]", Json::array({1, 2})},
      {200, "<html>oops</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    fake_.on_http("/api/v1/release/latest", test::HttpReply(c.status, c.body));
    client::Reply r = check();
    if (c.reply) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("发布清单解析失败：")) << r.error();
    }
  }
  for (const auto& seen : fake_.http_requests()) EXPECT_EQ(seen.path, "/api/v1/release/latest");
}

TEST_F(UpdateCommands, CheckOfflineFromTheUpdateFolder) {
  offline(R"({"version": "0.2.11"})");
  client::Reply r = check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"available", false},
                      {"current", "0.2.11"},
                      {"latest", "0.2.11"},
                      {"mandatory", false},
                      {"manifest", {{"version", "0.2.11"}}},
                      {"notes", ""},
                      {"package", deps_.updates_dir.string()},
                      {"package_exists", false},
                      {"sha256", ""},
                      {"source", "offline"},
                      {"success", true}}));

  test::write_text(deps_.updates_dir / "pkg.bin", "installer");
  offline(R"({"version": "0.2.11 ", "file": "pkg.bin", "sha256": "ab", "notes": "n", "mandatory": "true"})");
  r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["latest"], "0.2.11 ");
  EXPECT_EQ((*r)["package"], (deps_.updates_dir / "pkg.bin").string());
  EXPECT_EQ((*r)["package_exists"], true);
  EXPECT_EQ((*r)["mandatory"], false);
  EXPECT_TRUE(fake_.http_requests().empty());
}

TEST_F(UpdateCommands, AnOfflineFileOutsideTheUpdateFolderCountsAbsent) {
  test::write_text(home_.path() / "runtime" / "x", "outside");
  for (const std::string& file :
       std::vector<std::string>{"../x", (home_.path() / "runtime" / "x").string(), "sub/../../x"}) {
    offline(Json{{"version", "0.3.0"}, {"file", file}}.dump());
    client::Reply r = check();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["package"], deps_.updates_dir.string()) << file;
    EXPECT_EQ((*r)["package_exists"], false) << file;
    client::Reply d = download("  ", "");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "离线包不存在：" + deps_.updates_dir.string()) << file;
  }
  EXPECT_TRUE(verifier_.calls().empty());
}

TEST_F(UpdateCommands, AnUnusableOfflineManifestFallsBackToTheControlPlane) {
  fake_.on_http("/api/v1/release/latest", test::HttpReply(200, R"({"version": "0.3.0"})"));
  for (const char* manifest : {"[1]", R"({"version": ""})", R"({"version": 3})"}) {
    offline(manifest);
    client::Reply r = check();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["source"], "online") << manifest;
  }
  EXPECT_FALSE(test::LogCapture::get().contains("manifest.json 解析失败"));

  // A syntax error is logged; with no control plane the check says so.
  offline("{nope");
  set_ws_url("");
  client::Reply r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"available", false},
                      {"current", "0.2.11"},
                      {"reason", "未配置控制面地址，且本地无离线包"},
                      {"success", true}}));
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Warn, "[update] manifest.json 解析失败："));

  set_ws_url("ws://127.0.0.1:1/ws");
  r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], false);
  EXPECT_TRUE((*r)["reason"].get<std::string>().starts_with("检查更新失败（网络？）：")) << *r;
}

TEST_F(UpdateCommands, DownloadOnlineVerifiesAndKeepsThePackage) {
  verifier_.set_mode(VerifyMode::Honest);
  const std::string body = "installer bytes";
  fake_.on_http("/dl/setup.exe", test::HttpReply(200, body));
  const std::string url = fake_.http_base() + "/dl/setup.exe?sig=secret-query";
  client::Reply r = download(url, sha256_hex(body));
  ASSERT_TRUE(r) << r.error();
  const fs::path package = downloads() / "setup.exe?sig=secret-query";
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["source"], "online");
  EXPECT_EQ((*r)["path"], package.string());
  EXPECT_EQ((*r)["bytes"], body.size());
  EXPECT_EQ((*r)["verify"]["ok"], true);
  EXPECT_EQ((*r)["hint"], "已下载并校验；请手动运行安装程序完成升级");
  EXPECT_EQ(test::read_text(package), body);

  // The substitute manifest, and a log line without the signed query.
  auto calls = verifier_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], package.string());
  const Json substitute{{"sha256", sha256_hex(body)}, {"url", url}, {"version", ""}};
  EXPECT_EQ(calls[0][2], substitute.dump());
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Info, "[update] 已下载 " + (downloads() / "setup.exe").string() + "（15 字节）"));
  EXPECT_FALSE(test::LogCapture::get().contains("secret-query"));
}

TEST_F(UpdateCommands, DownloadOnlineRefusals) {
  const std::string body = "installer bytes";
  fake_.on_http("/dl/pkg.exe", test::HttpReply(200, body));
  fake_.on_http("/dl/gone.exe", test::HttpReply(404, "no"));
  struct Case {
    VerifyMode mode;
    std::string path;
    std::string sha;
    std::string error;
    bool kept;
  } cases[] = {
      {VerifyMode::Honest, "/dl/pkg.exe", sha256_hex("other bytes"),
       "下载包校验失败：SHA256 不匹配（包内容被替换） —— 已删除，请重试或联系支持", false},
      {VerifyMode::OkSignatureFalse, "/dl/pkg.exe", sha256_hex(body),
       "下载包校验失败：签名无效（清单被篡改或公钥不符） —— 已删除，请重试或联系支持", false},
      {VerifyMode::TrailingEmpty, "/dl/pkg.exe", sha256_hex(body), "校验输出不可解析：", true},
      {VerifyMode::Honest, "/dl/gone.exe", "", "下载失败：HTTP 404", false},
  };
  for (const auto& c : cases) {
    verifier_.set_mode(c.mode);
    fs::remove_all(downloads());
    client::Reply r = download(fake_.http_base() + c.path, c.sha);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    const fs::path package = downloads() / fs::path(c.path).filename();
    EXPECT_EQ(fs::exists(package), c.kept) << r.error();
  }
  // Without a sidecar the downloaded package stays for a later check.
  deps_.verify.reset();
  client::Reply r = download(fake_.http_base() + "/dl/pkg.exe", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sidecar 未初始化（无法校验）");
  EXPECT_TRUE(fs::exists(downloads() / "pkg.exe"));
}

// A link planted at the update folder or its downloads folder is refused
// before anything is fetched: no package lands where it points.
TEST_F(UpdateCommands, ALinkAtTheUpdateFoldersIsRefusedAndNothingLandsOutside) {
  verifier_.set_mode(VerifyMode::Honest);
  const std::string body = "installer bytes";
  fake_.on_http("/dl/setup.exe", test::HttpReply(200, body));
  const fs::path outside = home_.path() / "outside";
  for (const fs::path& link : {downloads(), deps_.updates_dir}) {
    SCOPED_TRACE(link.string());
    fs::remove_all(deps_.updates_dir);
    fs::remove_all(outside);
    fs::create_directories(outside / "downloads");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(link == downloads() ? outside / "downloads" : outside, link);
    client::Reply r = download(fake_.http_base() + "/dl/setup.exe", sha256_hex(body));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建下载目录失败：数据目录 ")) << r.error();
    EXPECT_TRUE(r.error().find("已拒绝") != std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(outside / "downloads"));
    EXPECT_TRUE(verifier_.calls().empty());
  }
}

TEST_F(UpdateCommands, DownloadOffline) {
  // No offline manifest and no argument: the update folder is named, and
  // the downloads folder exists all the same.
  client::Reply r = download("", "ignored");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "离线包不存在：" + deps_.updates_dir.string());
  EXPECT_TRUE(fs::is_directory(downloads()));
  // Made owner-only, as every folder of the client's own, whatever the umask.
  for (const fs::path& made : {deps_.updates_dir.parent_path(), deps_.updates_dir, downloads()}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }

  // The page's manifest serves when the folder has none.
  test::write_text(deps_.updates_dir / "pkg.bin", "offline installer");
  r = download(" ", "", Json{{"file", "pkg.bin"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"hint", "离线包已就绪，请手动运行安装程序完成升级"},
                      {"path", (deps_.updates_dir / "pkg.bin").string()},
                      {"source", "offline"},
                      {"success", true},
                      {"verify", {{"ok", true}, {"sha256_match", true}, {"signature_valid", true}}}}));

  // The folder's manifest wins over the argument; a failing verdict never
  // touches the offline package.
  offline(Json{{"file", "pkg.bin"}, {"sha256", "0000"}}.dump());
  verifier_.set_mode(VerifyMode::Honest);
  r = download("", "", Json{{"file", "other.bin"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "离线包校验失败：SHA256 不匹配（包内容被替换） —— " + (deps_.updates_dir / "pkg.bin").string());
  EXPECT_TRUE(fs::exists(deps_.updates_dir / "pkg.bin"));
}

TEST(UpdateCommandArgs, UrlAndSha256AreRequiredTexts) {
  test::TempHome home;
  auto app = test::client_command_app({"download_update", "check_update"});
  ASSERT_TRUE(test::wait_main_window(*app));
  struct Case {
    Json args;
    std::string key;
  } cases[] = {
      {Json::object(), "url"},
      {Json{{"url", ""}}, "sha256"},
      {Json{{"url", 3}, {"sha256", ""}}, "url"},
  };
  for (const auto& c : cases) {
    auto r = app->backend().page_invoke("main", "download_update", c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid args `" + c.key + "` for command `download_update`"))
        << r.error();
  }
}

}  // namespace
}  // namespace vt::updates
