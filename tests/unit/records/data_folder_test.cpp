// The data-folder commands as a page calls them: the folders and daily log
// files of vt_data_info, the two start-up statuses, and which folder
// vt_open_data_dir creates and hands to the opener.
#include "src/records/data_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/client/app_state.hpp"
#include "src/records/status_holders.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::client_command_app({"vt_data_info", "vt_open_data_dir"});
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }
  Json info() {
    auto r = call("vt_data_info", Json::object());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
  }
  std::vector<shell::headless::ScriptedServices::Call> opens() const {
    std::vector<shell::headless::ScriptedServices::Call> out;
    for (auto& c : app_->backend().scripted().calls()) {
      if (c.what.starts_with("open")) out.push_back(c);
    }
    return out;
  }
  fs::path root() const { return home_.path() / "data"; }

  test::TempHome home_;
  test::ScopedEnv root_{"VT_DATA_ROOT", (home_.path() / "data").string()};
  test::ScopedEnv cap_{"VT_LOG_MAX_MB", std::nullopt};
  std::unique_ptr<test::HeadlessApp> app_;
};

// First, while nothing in this process has stored a status.
TEST_F(DataFolder, BothStatusesAreUncheckedAfterStart) {
  Json r = info();
  EXPECT_EQ(json::dump(r["version_compat"]), R"({"checked":false})");
  EXPECT_EQ(json::dump(r["auto_update"]), R"({"checked":false})");

  // Each holder is replaced whole by its own store.
  store_compat_status(Json{{"checked", true}, {"decision", "ok"}});
  r = info();
  EXPECT_EQ(r["version_compat"], (Json{{"checked", true}, {"decision", "ok"}}));
  EXPECT_EQ(json::dump(r["auto_update"]), R"({"checked":false})");
  store_update_status(Json{{"checked", true}});
  EXPECT_EQ(info()["auto_update"], (Json{{"checked", true}}));
  store_compat_status(unchecked_status());
  store_update_status(unchecked_status());
}

TEST_F(DataFolder, FoldersAreJoinedUnderTheDataRoot) {
  test::ScopedEnv exec("VT_EXEC_DATA_DIR", (home_.path() / "elsewhere").string());
  Json r = info();
  EXPECT_EQ(r["root"], root().string());
  EXPECT_EQ(r["runtime"], (root() / "runtime").string());
  EXPECT_EQ(r["logs"], (root() / "logs").string());
  EXPECT_EQ(r["usage"], (root() / "usage").string());
  EXPECT_EQ(r["workspaces"], (root() / "workspaces").string());
  for (const char* key : {"root", "runtime", "logs", "usage", "workspaces"}) {
    EXPECT_EQ(r[key], data_dir_info()[key]) << key;
  }
  // Nothing was created.
  EXPECT_FALSE(fs::exists(root()));

  const fs::path legacy = home_.path() / ".config" / "veltrano-exec";
  EXPECT_EQ(r["legacy"], legacy.string());
  struct Case {
    const char* what;
    bool exists;
  } cases[] = {
      {"missing", false}, {"folder", true}, {"file", false}, {"link to folder", true}, {"dangling link", false}};
  fs::create_directories(legacy.parent_path());
  for (const auto& c : cases) {
    fs::remove_all(legacy);
    std::string what = c.what;
    if (what == "folder") fs::create_directories(legacy);
    if (what == "file") test::write_text(legacy, "x");
    if (what == "link to folder") {
      fs::create_directories(home_.path() / "target");
      fs::create_directory_symlink(home_.path() / "target", legacy);
    }
    if (what == "dangling link") fs::create_directory_symlink(home_.path() / "none", legacy);
    EXPECT_EQ(info()["legacy_exists"], c.exists) << c.what;
  }

  // The roaming folder is looked up afresh.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (home_.path() / "alt").string());
  EXPECT_EQ(info()["legacy"], (home_.path() / "alt" / "veltrano-exec").string());
  EXPECT_EQ(info()["legacy_exists"], false);
}

TEST_F(DataFolder, LogFilesListOnlyLogExtensionsAscending) {
  EXPECT_EQ(info()["log_files"], Json::array());
  EXPECT_FALSE(fs::exists(root() / "logs"));

  const fs::path logs = root() / "logs";
  fs::create_directories(logs);
  test::write_text(logs / "zph-20260102.log", "second day");
  test::write_text(logs / "zph-20260102.LOG", "upper");
  test::write_text(logs / "notes.log.txt", "notes");
  test::write_text(logs / ".log", "dot");
  test::write_text(logs / "zph-20260101.log", "day");
  test::write_text(logs / "zph-2026010.log", "prefix");
  Json files = info()["log_files"];
  EXPECT_EQ(files, (Json{{{"bytes", 6}, {"name", "zph-2026010.log"}},
                         {{"bytes", 3}, {"name", "zph-20260101.log"}},
                         {{"bytes", 10}, {"name", "zph-20260102.log"}}}));
}

TEST_F(DataFolder, TheLogCapSwitchIsShownAsText) {
  struct Case {
    std::optional<std::string> value;
    std::string shown;
  } cases[] = {{std::nullopt, "(内置默认)"}, {"500", "500"}, {"abc", "abc"}};
  for (const auto& c : cases) {
    test::ScopedEnv cap("VT_LOG_MAX_MB", c.value);
    Json r = info();
    EXPECT_EQ(r["max_log_mb"], c.shown);
    std::size_t seen = 0;
    for (const auto& s : r["behavior_switches"]) {
      ASSERT_EQ(s.size(), 2u) << s;
      ASSERT_TRUE(s["name"].is_string() && s["value"].is_string()) << s;
      if (s["name"] == "VT_LOG_MAX_MB") {
        ++seen;
        EXPECT_EQ(s["value"], c.shown);
      }
    }
    EXPECT_EQ(seen, 1u);
  }
}

TEST_F(DataFolder, WhichNamesOneFolderExactly) {
  struct Case {
    Json args;
    fs::path dir;
  } cases[] = {
      {Json{{"which", "logs"}}, root() / "logs"},
      {Json{{"which", "runtime"}}, root() / "runtime"},
      {Json{{"which", "usage"}}, root() / "usage"},
      {Json{{"which", "workspaces"}}, root() / "workspaces"},
      {Json{{"which", "Logs"}}, root()},
      {Json{{"which", "..\\x"}}, root()},
      {Json{{"which", "../x"}}, root()},
      {Json{{"which", ""}}, root()},
      {Json{{"which", nullptr}}, root()},
      {Json::object(), root()},
      // Twice the same folder: an existing one is fine.
      {Json{{"which", "usage"}}, root() / "usage"},
  };
  std::size_t before = opens().size();
  for (const auto& c : cases) {
    auto r = call("vt_open_data_dir", c.args);
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"dir", c.dir.string()}, {"success", true}})) << c.args;
    EXPECT_TRUE(fs::is_directory(c.dir)) << c.args;
    auto now = opens();
    ASSERT_EQ(now.size(), before + 1) << c.args;
    EXPECT_EQ(now.back().what, "open_path");
    EXPECT_EQ(now.back().arg, c.dir.string());
    before = now.size();
  }
  EXPECT_FALSE(fs::exists(root().parent_path() / "x"));
}

TEST_F(DataFolder, OpenRefusalsAndFailures) {
  auto r = call("vt_open_data_dir", Json{{"which", 5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("invalid args `which` for command `vt_open_data_dir`: invalid type: integer `5`, "
                            "expected a string"));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(opens().empty());

  // The opener fails: its text follows, the created folder stays.
  app_->backend().scripted().set_open_failure("no handler for inode/directory");
  r = call("vt_open_data_dir", Json{{"which", "logs"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("打开目录失败：no handler for inode/directory"));
  EXPECT_TRUE(fs::is_directory(root() / "logs"));
  app_->backend().scripted().set_open_failure(std::nullopt);

  // A file where the folder should be: nothing is opened.
  test::write_text(root() / "usage", "not a folder");
  const std::size_t before = opens().size();
  r = call("vt_open_data_dir", Json{{"which", "usage"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("创建目录失败：" + os_error_text(ENOTDIR)));
  EXPECT_EQ(opens().size(), before);
}

TEST(StatusHolder, ReadersSeeOneWholeValue) {
  StatusHolder holder;
  EXPECT_EQ(holder.get(), unchecked_status());
  const Json a{{"checked", true}, {"n", 1}, {"s", std::string(64, 'a')}};
  const Json b{{"checked", true}, {"n", 2}, {"s", std::string(64, 'b')}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) holder.store(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    Json v = holder.get();
    ASSERT_TRUE(v == unchecked_status() || v == a || v == b) << v;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vt::records
