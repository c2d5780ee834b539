// The start-up update of the real client process: a signed release is
// offered, accepted, its installer started with "--passive" outside the
// client's job, and the client ends with status 0, taking its exec host with
// it; a tampered installer never runs and the client goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/minisign_keys.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kManifestPath = "/api/v1/release/updater.json";
constexpr const char* kArtifactPath = "/dl/installer";
// What a release of 0.3.0 for this platform is signed with.
const std::string kBoundComment = "version:0.3.0 platform:linux-x86_64";

class ClientUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = fs::canonical(home_.path());
    marker_ = profile_ / "installer-ran";
    // The stand-in installer reports its arguments.
    installer_ = "#!/bin/sh\necho \"$@\" > '" + marker_.string() + ".tmp' && mv '" + marker_.string() + ".tmp' '" +
                 marker_.string() + "'\n";
  }
  void serve(const std::string& artifact, const std::string& signature) {
    json m{{"version", "0.3.0"},
           {"notes", "修复"},
           {"pub_date", "2026-12-01T00:00:00Z"},
           {"platforms", {{"linux-x86_64", {{"url", fake_.http_base() + kArtifactPath}, {"signature", signature}}}}}};
    fake_.on_http(kManifestPath, test::HttpReply(200, m.dump()));
    fake_.on_http(kArtifactPath, test::HttpReply(200, artifact));
  }
  void start() {
    auto env = test::client_env(profile_);
    env["UPDTEST_ENDPOINT"] = fake_.http_base() + kManifestPath;
    env["UPDTEST_PUBKEY"] = key_.public_setting();
    env["VT_DEV"] = "1";
    env["VT_DEV_SOURCE_DIR"] = sidecar_.source_dir().string();
    client_.emplace(VT_UPDATE_TEST_CLIENT, std::vector<std::string>{}, env);
  }
  std::string log() const { return test::client_log(profile_); }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return test::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // The exec host the client started, once its launcher reported.
  std::optional<test::SeenProcess> exec_host() const {
    std::optional<test::SeenProcess> host;
    test::eventually(
        [&] {
          const int pid = test::StandInSidecar::started_host_pid(log());
          if (pid != 0 && test::StandInSidecar::launcher_record(profile_ / ".vt-data" / "runtime", pid)) {
            host.emplace(pid);
          }
          return host.has_value();
        },
        30s);
    return host;
  }

  test::TempHome home_;
  fs::path profile_;
  fs::path marker_;
  std::string installer_;
  test::FakeControlPlane fake_;
  test::MinisignKey key_;
  test::StandInSidecar sidecar_;
  std::optional<test::ClientProcess> client_;
};

TEST_F(ClientUpdate, AnAcceptedReleaseStartsTheInstallerAndEndsTheClient) {
  serve(installer_, key_.sign(installer_, test::MinisignKey::Form::Prehashed, kBoundComment));
  start();
  auto host = exec_host();
  ASSERT_TRUE(host) << log();
  EXPECT_EQ(client_->wait(60s), 0) << log();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker_); }, 10s)) << log();
  EXPECT_EQ(test::read_text(marker_), "--passive\n");
  // The process ended without its exit steps; the job took the host along.
  EXPECT_TRUE(test::eventually([&] { return host->gone(); }, 10s)) << "the exec host outlived the client";
  const std::string text = log();
  EXPECT_NE(text.find("[自动更新] 开始下载并安装 0.3.0"), std::string::npos) << text;
  EXPECT_EQ(text.find("退出清理"), std::string::npos);
}

TEST_F(ClientUpdate, ATamperedInstallerNeverRuns) {
  std::string tampered = installer_;
  tampered.back() = ' ';
  serve(tampered, key_.sign(installer_, test::MinisignKey::Form::Prehashed, kBoundComment));
  start();
  ASSERT_TRUE(logged("[自动更新] 下载/安装失败：")) << log();
  EXPECT_FALSE(client_->wait(200ms)) << "the client ended";
  EXPECT_FALSE(fs::exists(marker_));
  client_->signal(SIGTERM);
  EXPECT_EQ(client_->wait(20s), 0);
}

}  // namespace
}  // namespace vt
