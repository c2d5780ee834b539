// The real client starts the exec host of a stand-in sidecar found through
// the development source folder; killed outright, it takes the host and
// what the host started with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// A client with the stand-in sidecar, and the host it started.
struct HostedClient {
  explicit HostedClient(test::StandInParts parts = {})
      : profile(fs::canonical(home.path())), data(profile / ".vt-data" / "runtime"), sidecar(parts) {
    auto env = test::client_env(profile);
    env["VT_DEV"] = "1";  // keeps the source folder's variable
    env["VT_DEV_SOURCE_DIR"] = sidecar.source_dir().string();
    client.emplace(VT_CLIENT_BINARY, std::vector<std::string>{"--headless"}, env);
  }

  // The launcher's record once the client has logged the start and the
  // host has written it.
  Json started_host() {
    int pid = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
          pid = test::StandInSidecar::started_host_pid(test::client_log(profile));
          return pid != 0;
        },
        30s))
        << test::client_log(profile);
    std::optional<Json> rec;
    EXPECT_TRUE(test::eventually(
        [&] {
          rec = test::StandInSidecar::launcher_record(data, pid);
          return rec.has_value();
        },
        30s))
        << "no record of the host " << pid;
    return rec.value_or(Json::object());
  }

  test::TempHome home;
  fs::path profile;
  fs::path data;
  test::StandInSidecar sidecar;
  std::optional<test::ClientProcess> client;
};

using Seen = test::SeenProcess;

TEST(ClientExecHost, AKilledClientTakesTheHostAndItsChildWithIt) {
  HostedClient c;
  Json rec = c.started_host();
  ASSERT_TRUE(rec.contains("pid"));
  // Its parent as it sees it: the reaper, 1 in a namespace of its own.
  EXPECT_EQ(rec["argv"][4], rec["ppid"] == 1 ? "1" : std::to_string(c.client->pid()));
  EXPECT_EQ(rec["token_matches_file"], true);
  const Seen host(rec["pid"].get<int>()), grandchild(rec["grandchild_pid"].get<int>());
  ASSERT_NE(host.start, 0u);
  ASSERT_NE(grandchild.start, 0u);
  const std::string token = test::read_text(c.data / "exec_host.token");
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(test::client_log(c.profile).find(token), std::string::npos) << "the token is in no log line";

  c.client->signal(SIGKILL);
  EXPECT_EQ(c.client->wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return host.gone(); }, 10s)) << "the exec host lives on";
  EXPECT_TRUE(test::eventually([&] { return grandchild.gone(); }, 10s)) << "the host's child lives on";
}

TEST(ClientExecHost, AHostThatKillsItsReaperStillEndsWithTheKilledClient) {
  test::StandInParts parts;
  parts.host_kills_its_reaper = true;
  HostedClient c(parts);
  Json rec = c.started_host();
  ASSERT_TRUE(rec.contains("pid"));
  const Seen host(rec["pid"].get<int>()), grandchild(rec["grandchild_pid"].get<int>());
  ASSERT_NE(host.start, 0u);
  ASSERT_NE(grandchild.start, 0u);
  c.client->signal(SIGKILL);
  EXPECT_EQ(c.client->wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return host.gone(); }, 10s)) << "the exec host lives on";
  EXPECT_TRUE(test::eventually([&] { return grandchild.gone(); }, 10s)) << "the host's child lives on";
}

TEST(ClientExecHost, AnOrderlyExitStopsTheHostFirst) {
  HostedClient c;
  Json rec = c.started_host();
  ASSERT_TRUE(rec.contains("pid"));
  const Seen host(rec["pid"].get<int>()), grandchild(rec["grandchild_pid"].get<int>());
  c.client->signal(SIGTERM);
  EXPECT_EQ(c.client->wait(20s), 0);
  EXPECT_TRUE(host.gone());
  EXPECT_TRUE(grandchild.gone());
  const std::string log = test::client_log(c.profile);
  EXPECT_NE(log.find("[runtime] 已停止执行宿主 pid=" + std::to_string(host.pid)), std::string::npos) << log;
  EXPECT_NE(log.find("[runtime] 退出清理：已结束执行宿主 pid=" + std::to_string(host.pid)), std::string::npos);
}

}  // namespace
}  // namespace vt
