// The status report: its exact keys, its sources, and no token values.
#include "src/link/status.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "src/client/app_state.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::link {
namespace {

using json::Json;

std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (const auto& [key, _] : o.items()) k.push_back(key);
  return k;
}

TEST(StatusReport, ExactKeysSourcesAndNoTokens) {
  test::TempHome home;
  {
    auto cfg = client::client_config().lock_blocking();
    cfg->ws_url = "wss://h/ws";
    cfg->token = "SECRET-ACCESS";
    cfg->refresh_token = "SECRET-REFRESH";
    cfg->workspace_path = "/not/reported";
  }
  // A registry of its own: the process-wide one holds what earlier tests set.
  client::PageRoots roots;
  roots.set("other", "/o");
  client::AppState state;
  *state.connected->lock_blocking() = true;
  *state.pair_code->lock_blocking() = "ABC234";
  *state.pair_error->lock_blocking() = "e";
  *state.user_uuid->lock_blocking() = "u";

  client::SandboxRules rules;
  rules.enabled = false;
  rules.extra_write_roots = {"/srv-like/x"};
  rules.rejected_extra_roots = {"rel（必须是绝对路径）"};
  Json r = Runtime::global().block_on(build_status_report(state, rules, roots));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"cloud", "config", "connected", "pair_code", "pair_error", "pairing",
                                               "product_line", "sandbox", "user_uuid", "variant", "version"}));
  EXPECT_EQ(keys(r["cloud"]), (std::vector<std::string>{"api_base", "checked", "error", "reachable"}));
  EXPECT_EQ(keys(r["config"]), (std::vector<std::string>{"pages", "ready", "token_set", "workspace_path", "ws_url"}));
  EXPECT_EQ(keys(r["sandbox"]), (std::vector<std::string>{"enabled", "extra_write_roots", "rejected_extra_roots"}));
  EXPECT_EQ(keys(r["variant"]),
            (std::vector<std::string>{"allow_local_exec", "assets_delivery", "control_plane_override", "display_name",
                                      "is_private", "name"}));
  EXPECT_EQ(r["connected"], true);
  EXPECT_EQ(r["pairing"], false);
  EXPECT_EQ(r["pair_code"], "ABC234");
  EXPECT_EQ(r["pair_error"], "e");
  EXPECT_EQ(r["user_uuid"], "u");
  EXPECT_EQ(r["product_line"], "vt");
  EXPECT_EQ(r["version"], "0.2.11");
  EXPECT_EQ(r["config"]["ws_url"], "wss://h/ws");
  EXPECT_EQ(r["config"]["ready"], true);
  EXPECT_EQ(r["config"]["token_set"], true);
  // No "default" page: empty, whatever workspace_path the configuration holds.
  EXPECT_EQ(r["config"]["workspace_path"], "");
  EXPECT_EQ(r["config"]["pages"]["other"], "/o");
  // The run's rules as they are, refused roots included.
  EXPECT_EQ(r["sandbox"]["enabled"], false);
  EXPECT_EQ(r["sandbox"]["extra_write_roots"], Json::array({"/srv-like/x"}));
  EXPECT_EQ(r["sandbox"]["rejected_extra_roots"], Json::array({"rel（必须是绝对路径）"}));
  EXPECT_EQ(r["variant"]["is_private"], r["variant"]["name"] == "private");
  std::string text = json::dump(r);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);

  roots.set("default", "/d");
  {
    auto cfg = client::client_config().lock_blocking();
    cfg->token.clear();
  }
  Json r2 = Runtime::global().block_on(build_status_report(state, client::SandboxRules{}, roots));
  EXPECT_EQ(r2["config"]["workspace_path"], "/d");
  EXPECT_EQ(r2["config"]["token_set"], false);
  EXPECT_EQ(r2["config"]["ready"], false);
}

}  // namespace
}  // namespace vt::link
