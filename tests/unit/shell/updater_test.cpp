#include "shell/core/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::shell::plugins::updater {
namespace {

namespace fs = std::filesystem;
using test::MinisignKey;

// The trusted comment that binds an installer to `version` on this platform.
std::string bound_to(const std::string& version) {
  return "timestamp:1 version:" + version + "\tplatform:" + std::string(kPlatform);
}

constexpr const char* kManifestPath = "/api/v1/release/updater.json";
constexpr const char* kArtifactPath = "/dl/installer.sh";

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                          const std::string& notes = "Fixes.") {
  Json m{{"version", version},
         {"notes", notes},
         {"pub_date", "2026-01-02T03:04:05Z"},
         {"platforms", {{std::string(kPlatform), {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

class UpdaterEnvTest : public test::MinisignSuite {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "tmp");
    marker = root / "marker";
    // The stand-in installer reports its arguments and the modes of itself
    // and its folder.
    installer =
        "#!/bin/sh\n"
        "{ echo \"args=$*\"; echo \"file=$(stat -c %a \"$0\")\"; "
        "echo \"dir=$(stat -c %a \"$(dirname \"$0\")\")\"; } > '" +
        marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(root);
  }

  std::string endpoint() const { return fake.http_base() + kManifestPath; }
  std::string artifact_url() const { return fake.http_base() + kArtifactPath; }
  Json settings(std::vector<std::string> endpoints) const {
    return Json{{"endpoints", endpoints}, {"pubkey", key->public_setting()}, {"windows", {{"installMode", "passive"}}}};
  }

  enum class Env { Managed, None };
  void start(Json updater_settings, Env env = Env::Managed) {
    app.reset();
    ShellContext ctx;
    ctx.package.version = "0.2.11";
    if (!updater_settings.is_null()) ctx.plugin_settings.emplace("updater", std::move(updater_settings));
    ResolvedAccess access;
    for (const char* cmd : {"updater.check", "updater.download", "updater.install", "updater.download_and_install"}) {
      access.allowed_commands[cmd].push_back(test::local_entry());
    }
    ctx.authority = Authority(std::move(access), {});
    std::shared_ptr<UpdaterEnv> managed;
    if (env == Env::Managed) {
      managed = std::make_shared<UpdaterEnv>();
      managed->fetch = test::client_updater_env()->fetch;
      managed->exit_process = [codes = exit_codes](int code) { codes->push_back(code); };
      managed->temp_root = root / "tmp";
    }
    app = std::make_unique<test::HeadlessApp>(std::move(ctx), [&](Builder& b) {
      b.plugin(plugin());
      if (managed) b.manage(managed);
      b.setup(test::open_main_window());
    });
    ASSERT_TRUE(test::wait_main_window(*app));
  }
  // The default: one endpoint serving `version` with a signed installer.
  void serve(const std::string& version, const std::string& signature) {
    fake.on_http(kManifestPath, test::HttpReply(200, manifest_json(version, artifact_url(), signature)));
    fake.on_http(kArtifactPath, test::HttpReply(200, installer));
  }

  Updater updater() const {
    auto u = Updater::for_app(app->handle());
    if (!u) throw std::runtime_error(u.error());
    return std::move(*u);
  }
  Result<std::optional<Release>> check() const {
    Updater u = updater();
    return Runtime::global().block_on(u.check());
  }
  Status download_and_install(const Release& r) const {
    Updater u = updater();
    return Runtime::global().block_on(u.download_and_install(r, {}, {}));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args = Json::object()) {
    return app->backend().page_invoke("main", cmd, std::move(args));
  }
  // The installer ran and wrote its report.
  bool installed() const {
    return test::eventually([&] { return fs::exists(marker); });
  }

  test::FakeControlPlane fake;
  fs::path root, marker;
  std::string installer;
  std::shared_ptr<std::vector<int>> exit_codes = std::make_shared<std::vector<int>>();
  std::unique_ptr<test::HeadlessApp> app;
};

TEST_F(UpdaterEnvTest, SetUpFailsWithoutEndpointsOrUsableSettings) {
  struct Case {
    const char* what;
    Json settings;
    Env env;
    const char* error;
  };
  const Json one = Json::array({"https://x/"});
  const Json no_key = {{"endpoints", one}};
  const Case cases[] = {
      {"an empty endpoint list", Json{{"endpoints", Json::array()}, {"pubkey", key->public_setting()}}, Env::Managed,
       "Updater does not have any endpoints set."},
      {"no endpoints key", Json{{"pubkey", key->public_setting()}}, Env::Managed,
       "Updater does not have any endpoints set."},
      {"no updater settings", Json(), Env::Managed, "Updater does not have any endpoints set."},
      {"endpoints of the wrong type", Json{{"endpoints", "https://x/"}}, Env::Managed,
       "Updater endpoints are not a list of addresses."},
      {"no key", no_key, Env::Managed, "Updater does not have a public key set."},
      {"a key that is no key file", Json{{"endpoints", one}, {"pubkey", base64::encode("not a key")}}, Env::Managed,
       "Updater public key is unusable: public key file must have two lines"},
      {"no managed environment", settings({"https://x/"}), Env::None,
       "Updater is not available: the application provides no update environment."},
  };
  for (const Case& c : cases) {
    start(c.settings, c.env);
    auto u = Updater::for_app(app->handle());
    ASSERT_FALSE(u) << c.what;
    EXPECT_EQ(u.error(), c.error) << c.what;
    // The page sees the same text.
    auto r = call("updater.check");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Json(c.error)) << c.what;
  }
}

TEST_F(UpdaterEnvTest, CheckReportsOnlyNewerReleases) {
  start(settings({endpoint()}));
  const std::string sig = key->sign(installer);
  struct Case {
    test::HttpReply reply;
    std::optional<std::string> newer;  // the version found; none: no update
    const char* error = nullptr;       // the check fails with this (prefix)
  };
  auto ok = [&](const std::string& v) { return test::HttpReply(200, manifest_json(v, artifact_url(), sig)); };
  const Case cases[] = {
      {test::HttpReply(204), std::nullopt},
      {ok("0.2.11"), std::nullopt},
      {ok("0.2.10"), std::nullopt},
      {ok("0.2.11-rc.1"), std::nullopt},  // a pre-release of the current version
      {ok("0.2.11+build.7"), std::nullopt},
      {ok("v0.2.11"), std::nullopt},
      {ok("0.2.12-beta.1"), "0.2.12-beta.1"},
      {ok("v0.3.0"), "v0.3.0"},
      {ok("1.0.0"), "1.0.0"},
      {ok("0.3"), std::nullopt, "Update manifest version is unusable: invalid version `0.3`"},
      {ok("latest"), std::nullopt, "Update manifest version is unusable: "},
      {test::HttpReply(500, "oops"), std::nullopt, "Update manifest request failed with status: 500"},
      {test::HttpReply(404), std::nullopt, "Update manifest request failed with status: 404"},
      {test::HttpReply(200, "<html>"), std::nullopt, "Update manifest is not valid JSON: "},
      {test::HttpReply(200, "{\"version\":\"1.0.0\",\"version\":\"1.0.1\"}"), std::nullopt,
       "Update manifest is not valid JSON: "},
      {test::HttpReply(200, "[]"), std::nullopt, "Update manifest is not a JSON object"},
      {test::HttpReply(200, "{\"version\":1}"), std::nullopt, "Update manifest has a `version` that is not a text"},
      {test::HttpReply(200, Json{{"version", "1.0.0"}}.dump()), std::nullopt,
       "Update manifest has no `platforms` object"},
      {test::HttpReply(200, Json{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}}}}}}.dump()),
       std::nullopt, "Update manifest has no entry for the platform linux-x86_64"},
      {test::HttpReply(200, Json{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}}.dump()),
       std::nullopt, "Update manifest entry linux-x86_64 has no `signature`"},
      {test::HttpReply(200, std::string(kMaxManifestBytes + 1, ' ')), std::nullopt,
       "Could not fetch the update manifest: "},
  };
  for (const Case& c : cases) {
    fake.on_http(kManifestPath, c.reply);
    auto r = check();
    const std::string label = std::to_string(c.reply.status) + " " + c.reply.body.substr(0, 60);
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().starts_with(c.error)) << label << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.newer.has_value()) << label;
    if (c.newer) {
      EXPECT_EQ((*r)->version, *c.newer);
      EXPECT_EQ((*r)->notes, "Fixes.");
      EXPECT_EQ((*r)->pub_date, "2026-01-02T03:04:05Z");
      EXPECT_EQ((*r)->url, artifact_url());
      EXPECT_EQ((*r)->signature, sig);
    }
  }
  // Absent notes and date read as empty texts.
  fake.on_http(kManifestPath,
               test::HttpReply(200, Json{{"version", "1.0.0"},
                                         {"platforms", {{std::string(kPlatform), {{"url", "u"}, {"signature", "s"}}}}}}
                                        .dump()));
  auto bare = check();
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->notes, "");
  EXPECT_EQ((*bare)->pub_date, "");
}

TEST_F(UpdaterEnvTest, EndpointsAreTriedInOrderUntilOneAnswers) {
  const std::string sig = key->sign(installer);
  fake.on_http("/first", test::HttpReply(503));
  fake.on_http("/second", test::HttpReply(200, manifest_json("1.0.0", artifact_url(), sig)));
  fake.on_http("/third", test::HttpReply(204));
  start(settings({fake.http_base() + "/first", fake.http_base() + "/second", fake.http_base() + "/third"}));
  auto r = check();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "1.0.0");
  std::vector<std::string> asked;
  for (const auto& req : fake.http_requests()) asked.push_back(req.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/first", "/second"}));

  // All failing: the last one's error.
  start(settings({fake.http_base() + "/first", fake.http_base() + "/missing"}));
  auto all = check();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Update manifest request failed with status: 404");
}

TEST_F(UpdaterEnvTest, InstallsASignedReleasePassivelyAndEndsTheProcess) {
  for (auto form : {MinisignKey::Form::Prehashed, MinisignKey::Form::Legacy}) {
    fs::remove(marker);
    exit_codes->clear();
    start(settings({endpoint()}));
    serve("1.0.0", key->sign(installer, form, bound_to("1.0.0")));
    auto r = check();
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    bool done = false;
    Updater u = updater();
    Status st = Runtime::global().block_on(u.download_and_install(
        **r, [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
        [&] { done = true; }));
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(installed());
    EXPECT_EQ(test::read_text(marker), "args=--passive\nfile=700\ndir=700\n");
    EXPECT_EQ(*exit_codes, std::vector<int>{0});
    EXPECT_EQ(chunks, (decltype(chunks){{installer.size(), installer.size()}}));
    EXPECT_TRUE(done);
  }
  // Each install made its own private folder under the temporary root.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(root / "tmp")) {
    EXPECT_TRUE(e.path().filename().string().starts_with("vt-update-"));
    ++folders;
  }
  EXPECT_EQ(folders, 2u);
}

TEST_F(UpdaterEnvTest, RefusesEveryArtifactItsKeyDidNotSign) {
  start(settings({endpoint()}));
  const std::string not_this_release =
      "安装包签名不属于本次发布：签名的可信注释须写明 version:1.0.0 与 platform:" + std::string(kPlatform);
  const char* not_ours = not_this_release.c_str();
  std::string flipped = installer;
  flipped[flipped.size() - 2] ^= 0x01;
  const std::string good = key->sign_file(installer, MinisignKey::Form::Prehashed, "release 1.0.0");
  auto edited_comment = [&] {
    std::string s = good;
    auto at = s.find("release 1.0.0");
    s.replace(at, 13, "release 9.9.9");
    return base64::encode(s);
  }();
  struct Case {
    const char* what;
    std::string signature;
    std::string artifact;
    const char* error;
  };
  const Case cases[] = {
      {"another key", other->sign(installer), installer,
       "Signature verification failed: signature was made with another key"},
      {"a flipped artifact byte", base64::encode(good), flipped,
       "Signature verification failed: signature does not match the file"},
      {"an edited trusted comment", edited_comment, installer,
       "Signature verification failed: trusted comment does not match its signature"},
      {"a truncated signature", base64::encode(good.substr(0, good.size() / 2)), installer,
       "Signature verification failed: signature file must have four lines"},
      {"a missing signature", "", installer, "Signature verification failed: signature file must have four lines"},
      // Validly signed, but for another release or platform, or for none.
      {"an older release's installer", key->sign(installer, MinisignKey::Form::Prehashed, bound_to("0.9.0")), installer,
       not_ours},
      {"another platform's installer",
       key->sign(installer, MinisignKey::Form::Prehashed, "version:1.0.0 platform:windows-x86_64"), installer,
       not_ours},
      {"a comment naming no release", base64::encode(good), installer, not_ours},
  };
  for (const Case& c : cases) {
    fake.on_http(kManifestPath, test::HttpReply(200, manifest_json("1.0.0", artifact_url(), c.signature)));
    fake.on_http(kArtifactPath, test::HttpReply(200, c.artifact));
    auto r = check();
    ASSERT_TRUE(r && *r) << c.what;
    Status st = download_and_install(**r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.error) << c.what;
  }
  // Bytes handed to install are checked again, whatever the caller did.
  fake.on_http(kManifestPath, test::HttpReply(200, manifest_json("1.0.0", artifact_url(), base64::encode(good))));
  auto r = check();
  ASSERT_TRUE(r && *r);
  Updater u = updater();
  Status st = Runtime::global().block_on(u.install(**r, flipped));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Signature verification failed: signature does not match the file");

  // A 404 artifact.
  fake.on_http(kArtifactPath, test::HttpReply(404));
  Status missing = download_and_install(**r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Download request failed with status: 404");

  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(exit_codes->empty());
  EXPECT_TRUE(fs::is_empty(root / "tmp"));  // nothing unverified was written
}

TEST_F(UpdaterEnvTest, PageCommandsWorkByRid) {
  start(settings({endpoint()}));
  fake.on_http(kManifestPath, test::HttpReply(204));
  auto none = call("updater.check");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json(nullptr));

  serve("1.0.0", key->sign(installer, MinisignKey::Form::Prehashed, bound_to("1.0.0")));
  auto found = call("updater.check");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object());
  ASSERT_TRUE((*found)["rid"].is_number_unsigned());
  const Json rid = (*found)["rid"];
  EXPECT_EQ(*found, (Json{{"rid", rid},
                          {"version", "1.0.0"},
                          {"currentVersion", "0.2.11"},
                          {"notes", "Fixes."},
                          {"date", "2026-01-02T03:04:05Z"}}));

  struct Refusal {
    const char* cmd;
    Json args;
    std::string error;
  };
  const Refusal refusals[] = {
      {"updater.download", Json::object(), "invalid args for updater.download: missing `rid`"},
      {"updater.download", Json{{"rid", "1"}}, "invalid args for updater.download: `rid` is not a release id"},
      {"updater.install", Json{{"rid", -1}}, "invalid args for updater.install: `rid` is not a release id"},
      {"updater.download_and_install", Json{{"rid", 99}}, "Unknown update rid 99"},
      {"updater.install", Json{{"rid", rid}}, "Update " + rid.dump() + " has not been downloaded"},
  };
  for (const Refusal& r : refusals) {
    auto got = call(r.cmd, r.args);
    ASSERT_FALSE(got) << r.cmd << " " << r.args.dump();
    EXPECT_EQ(got.error(), Json(r.error)) << r.cmd << " " << r.args.dump();
  }

  auto downloaded = call("updater.download", Json{{"rid", rid}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, Json(nullptr));
  EXPECT_FALSE(fs::exists(marker));
  auto installed_now = call("updater.install", Json{{"rid", rid}});
  ASSERT_TRUE(installed_now) << installed_now.error();
  ASSERT_TRUE(installed());
  EXPECT_EQ(test::read_text(marker), "args=--passive\nfile=700\ndir=700\n");
  EXPECT_EQ(*exit_codes, std::vector<int>{0});

  // The bytes went with that install; download_and_install fetches anew.
  fs::remove(marker);
  auto again = call("updater.download_and_install", Json{{"rid", rid}});
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(installed());
  EXPECT_EQ(*exit_codes, (std::vector<int>{0, 0}));

  // A tampered artifact is refused through the page too.
  fake.on_http(kArtifactPath, test::HttpReply(200, installer + "#"));
  fs::remove(marker);
  auto tampered = call("updater.download", Json{{"rid", rid}});
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), Json("Signature verification failed: signature does not match the file"));
}

}  // namespace
}  // namespace vt::shell::plugins::updater
