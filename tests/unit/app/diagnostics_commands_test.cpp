// The self-check and repair commands as the start page calls them, over the
// client's real folders and exec host (a stand-in sidecar's).
#include <gtest/gtest.h>

#include "src/workspace/exec_host.hpp"
#include "src/workspace/sidecar.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

using json::Json;

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    static test::StandInSidecar sidecar;  // the cell is settled once per process
    static const bool settled = workspace::sidecar_paths_cell().set(workspace::sidecar_paths_in(sidecar.dir()));
    ASSERT_TRUE(settled);
    app_ = test::client_command_app({"diagnose", "repair"});
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  void TearDown() override {
    (void)workspace::stop_exec_host();
    app_.reset();
  }
  Json page(const std::string& command, Json args = Json::object()) {
    auto r = app_->backend().page_invoke("main", command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().dump());
    return r ? *r : Json();
  }
  static Json item(const Json& reply, const std::string& id) {
    for (const auto& i : reply["report"]["items"]) {
      if (i["id"] == id) return i;
    }
    return Json();
  }

  test::TempHome home_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(DiagnosticsCommands, ARestartThroughRepairStartsANewHostThatTheSelfCheckSees) {
  Json before = page("diagnose");
  EXPECT_EQ(item(before, "sidecar")["severity"], "ok");
  EXPECT_EQ(item(before, "exec_host")["severity"], "warn");

  Json first = page("repair", Json{{"actions", {"restart_exec_host"}}});
  ASSERT_EQ(first["results"].size(), 1u);
  EXPECT_EQ(first["results"][0]["ok"], true) << first.dump();
  const std::uint32_t pid = workspace::exec_host_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(first["results"][0]["message"], "已重启本地执行宿主（pid=" + std::to_string(pid) + "）");

  const test::SeenProcess first_host(static_cast<int>(pid));
  Json second = page("repair", Json{{"actions", {"restart_exec_host"}}});
  EXPECT_EQ(second["results"][0]["ok"], true);
  EXPECT_NE(workspace::exec_host_pid(), pid);
  EXPECT_TRUE(first_host.gone()) << "the first host was stopped";
  EXPECT_EQ(item(page("diagnose"), "exec_host")["detail"], "pid=" + std::to_string(workspace::exec_host_pid()));
}

TEST_F(DiagnosticsCommands, RepairNeedsAListOfTexts) {
  auto r = app_->backend().page_invoke("main", "repair", Json{{"actions", "reset_config"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<std::string>().find("invalid args `actions` for command `repair`"), std::string::npos)
      << r.error().dump();
}

}  // namespace
}  // namespace vt::app
