// The real client with links planted in its data folders before it starts:
// the legacy data folder's carry-over copies nothing a link leads to, and a
// link at the sandbox rules file is refused, its rules never taken.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClientProcess;

// Starts the client in `home`, lets it connect and answer one request, and
// ends it with SIGTERM.
void run_client_once(const fs::path& home) {
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  test::write_client_config(home, cp.ws_url(), "secret-token-1");
  ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, test::client_env(home));
  ASSERT_TRUE(cp.wait_upgrades(1, 60s)) << "the client never connected";
  ASSERT_TRUE(cp.wait_frames(0, 1, 30s));
  cp.request(0, 1, "ping");
  ASSERT_TRUE(cp.wait_reply_text(0, 1, 30s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
}

TEST(ClientDataLinks, TheLegacyCarryOverCopiesNothingALinkLeadsTo) {
  test::TempHome home;
  const fs::path outside = home.path() / "elsewhere";
  test::write_text(outside / "id_key", "private key");
  const fs::path legacy = home.path() / ".veltrano";
  test::write_text(legacy / "notes" / "kept.txt", "mine");
  fs::create_symlink(outside / "id_key", legacy / "notes" / "id_key");
  fs::create_directory_symlink(outside, legacy / "elsewhere");

  run_client_once(home.path());
  const fs::path fresh = home.path() / ".vt-data";
  EXPECT_EQ(test::read_text(fresh / "notes" / "kept.txt"), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "notes" / "id_key")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "elsewhere")));
}

TEST(ClientDataLinks, ALinkAtTheSandboxRulesFileIsRefusedAndItsRulesNeverTaken) {
  test::TempHome home;
  const fs::path outside = home.path() / "elsewhere";
  test::write_text(outside / "rules.json", R"({"enabled": false})");
  const fs::path runtime = home.path() / ".vt-data" / "runtime";
  fs::create_directories(runtime);
  fs::create_symlink(outside / "rules.json", runtime / "sandbox_rules.json");

  run_client_once(home.path());
  const std::string log = test::client_log(home.path());
  EXPECT_NE(log.find("[sandbox] 规则文件是链接（已拒绝，用默认值）：" + (runtime / "sandbox_rules.json").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("已加载规则"), std::string::npos) << log;
  EXPECT_NE(log.find("[sandbox] 规则：enabled=true"), std::string::npos) << log;
}

}  // namespace
}  // namespace vt
