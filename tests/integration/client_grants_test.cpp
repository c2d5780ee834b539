// The real client asks about a workspace root outside its app folder
// through the native dialog that setup's grant step makes possible; the
// headless backend has no one to answer, so the dialog is dismissed and
// the root refused. The ask switch from outside cannot move the question
// to the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::vector<std::string> audit_actions(const fs::path& home) {
  std::vector<std::string> out;
  std::istringstream lines(test::read_text(home / ".vt-data" / "usage" / "audit-client.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto rec = Json::parse(line, nullptr, false);
    if (rec.is_object()) out.push_back(rec.value("action", ""));
  }
  return out;
}

TEST(ClientGrants, AnOutsideWorkspaceRootIsAskedNativelyAndAnUnansweredDialogRefusesIt) {
  test::TempHome home;
  const fs::path profile = fs::canonical(home.path());
  fs::create_directories(profile / "projects");
  test::FakeControlPlane cp;
  cp.on_http("/api/health", test::HttpReply(204));
  test::write_text(profile / ".config" / "veltrano-client" / "config.json",
                   "{\n  \"ws_url\": \"" + cp.ws_url() +
                       "\",\n  \"token\": \"t\",\n  \"refresh_token\": \"\",\n"
                       "  \"workspace_path\": \"\",\n  \"page_roots\": {},\n  \"variant\": \"\"\n}");
  auto env = test::client_env(profile);
  env["VT_DEV"] = "1";
  env["VT_LOCAL_GRANT_ASK"] = "1";  // stripped at start: the dialog stays the path in use
  test::ClientProcess p(VT_CLIENT_BINARY, {"--headless"}, env);
  ASSERT_TRUE(cp.wait_connections(1, 10s));

  const fs::path folder = profile / "projects" / "w";
  cp.request(0, 1, "workspace.set", Json{{"page", "outside"}, {"rel", "projects/w"}});
  auto reply = cp.wait_reply(0, 1, 15s);
  ASSERT_TRUE(reply.has_value()) << test::client_log(profile);
  EXPECT_EQ((*reply)["error"]["message"], "用户未授权访问 " + folder.string() +
                                              "（已明确【拒绝】该位置的写入文件）。请立即停止本次操作并询问用户，不要换"
                                              "路径或方式继续重试——再次尝试将被直接拒绝。");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(audit_actions(profile), (std::vector<std::string>{"native_ask_shown", "grant_denied"}));

  cp.request(0, 2, "grant.list");
  auto list = cp.wait_reply_text(0, 2);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"({"id":2,"result":{"grants":[]}})");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace vt
