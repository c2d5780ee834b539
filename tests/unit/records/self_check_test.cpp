// The self-check's items and the repair actions, on folders of the test's
// own and a scripted exec host.
#include "src/records/self_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(home_.path());
    facts_.exec_data_dir = root_ / "runtime";
    facts_.sidecar_dir = root_ / "sidecar";
    facts_.exec_host_pid = 4321;
    facts_.config_path = root_ / "cfg" / "config.json";
    facts_.now_unix = 1767225600;
  }
  fs::path downloads() const { return root_ / "runtime" / "updates" / "downloads"; }
  static std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& i : reply["report"]["items"]) out.push_back(i["id"]);
    return out;
  }

  test::TempHome home_;
  fs::path root_;
  SelfCheckFacts facts_;
};

TEST_F(SelfCheck, AHealthyInstallationHasTwoOkItemsAndTheFourActions) {
  test::write_text(facts_.config_path, R"({"ws_url": ""})");
  Json r = diagnose(facts_);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"sidecar", "exec_host"}));
  const Json& host = r["report"]["items"][1];
  EXPECT_EQ(host, (Json{{"id", "exec_host"},
                        {"severity", "ok"},
                        {"title", "本地执行宿主在运行"},
                        {"detail", "pid=4321"},
                        {"fixable", true},
                        {"action", "restart_exec_host"},
                        {"manual", ""}}));
  EXPECT_EQ(r["report"]["issues"], 0);
  EXPECT_EQ(r["report"]["ok"], true);
  EXPECT_EQ(r["report"]["checked_at"], 1767225600u);
  ASSERT_EQ(r["actions"].size(), 4u);
  EXPECT_EQ(r["actions"][3], (Json{{"id", "reset_config"}, {"desc", "重置本地配置（会退出登录；原配置已备份）"}}));
}

TEST_F(SelfCheck, ProblemsBecomeItemsWithTheirSeverities) {
  facts_.sidecar_dir.reset();
  facts_.exec_host_pid = 0;
  struct Case {
    const char* config;  // nullptr: no file
    bool item;
  } cases[] = {{nullptr, false},
               {"42", false},
               {"{", true},
               {"\xff\xfe", true},
               {"\xef\xbb\xbf{\"ws_url\": \"\"}", true},
               {R"({"a": 1, "a": 2})", true}};
  for (const auto& c : cases) {
    fs::remove_all(facts_.config_path.parent_path());
    if (c.config) test::write_text(facts_.config_path, c.config);
    Json r = diagnose(facts_);
    const auto got = ids(r);
    EXPECT_EQ(std::find(got.begin(), got.end(), "config") != got.end(), c.item) << (c.config ? c.config : "none");
    EXPECT_EQ(r["report"]["ok"], false);  // the missing sidecar is an error
    EXPECT_EQ(r["report"]["issues"], c.item ? 3 : 2);
  }
  fs::remove_all(facts_.config_path.parent_path());
  fs::create_directories(facts_.config_path);  // a folder of that name
  EXPECT_EQ(ids(diagnose(facts_)), (std::vector<std::string>{"sidecar", "exec_host"}));
  Json r = diagnose(facts_);
  EXPECT_EQ(r["report"]["items"][0]["manual"], "请从安装包**重新安装**（安装程序会恢复运行时组件），或联系支持。");
  EXPECT_EQ(r["report"]["items"][1]["severity"], "warn");
}

TEST_F(SelfCheck, TheDownloadsItemCountsEntriesAndMeasuresSixLevelsDown) {
  fs::create_directories(downloads() / "empty");
  Json r = diagnose(facts_);
  ASSERT_EQ(ids(r).back(), "downloads");
  EXPECT_EQ(r["report"]["items"].back()["title"], "更新下载目录有 1 个残留文件");
  EXPECT_EQ(r["report"]["items"].back()["detail"], downloads().string() + "（0.0 B）");

  fs::path six = downloads() / "empty";
  for (int i = 0; i < 5; ++i) six /= "d";
  test::write_text(six / "f", std::string(4096, 'x'));
  test::write_text(six / "d" / "g", std::string(4096, 'y'));  // seven levels down: not read
  const auto held = platform::ConfinedDir::open(downloads()).value();
  std::uint64_t total = 0;
  dir_size_bytes(held, total);
  EXPECT_EQ(total, 4096u);
  fs::create_directory_symlink(downloads(), downloads() / "loop");
  total = 0;
  dir_size_bytes(held, total);
  EXPECT_GE(total, 4096u);
  EXPECT_LT(total, 8192u) << "links are never followed";
}

// A link planted at the exec data folder, at updates or at downloads is
// refused with the warning: what it leads to is neither counted nor
// measured, and no downloads item names it.
TEST_F(SelfCheck, ALinkOnTheWayToTheDownloadsIsRefusedAndNothingItLeadsToIsListed) {
  const fs::path runtime = root_ / "runtime";
  const fs::path outside = root_ / "Documents";
  test::write_text(outside / "updates" / "downloads" / "thesis.docx", "years of work");
  test::write_text(outside / "downloads" / "thesis.docx", "years of work");
  test::write_text(outside / "thesis.docx", "years of work");
  struct Case {
    fs::path link;
    fs::path target;
    std::string refused;
  } cases[] = {
      {runtime, outside, runtime.string()},
      {runtime / "updates", outside, (runtime / "updates" / "downloads").string()},
      {downloads(), outside, downloads().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    test::LogCapture::get().clear();
    fs::remove_all(runtime);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    Json r = diagnose(facts_);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"sidecar", "exec_host"}));
    std::size_t warned = 0;
    for (const auto& e : test::LogCapture::get().entries()) {
      warned += e.level == log::Level::Warn &&
                e.text.starts_with("[data] 数据目录 " + c.refused + " 无法使用（不是文件夹或是链接，已拒绝）：");
    }
    EXPECT_EQ(warned, 1u);
  }
}

class RepairActions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(home_.path());
    deps_.exec_data_dir = root_ / "runtime";
    deps_.config_path = root_ / "cfg" / "config.json";
    deps_.stop_exec_host = [this] { return std::exchange(pid_, 0u); };
    deps_.start_exec_host = [this]() -> Result<std::uint32_t> {
      if (!can_start_) return fail(std::string("sidecar 未初始化"));
      pid_ = ++next_;
      return pid_;
    };
    deps_.pause = [this](std::chrono::milliseconds ms) { paused_.push_back(ms); };
    deps_.now_unix = [] { return std::uint64_t{1767225600}; };
    test::LogCapture::get().clear();
  }

  test::TempHome home_;
  fs::path root_;
  RepairDeps deps_;
  std::uint32_t pid_ = 0, next_ = 100;
  bool can_start_ = true;
  std::vector<std::chrono::milliseconds> paused_;
};

TEST_F(RepairActions, ResultsComeInRequestOrderWithOneLogRecordEach) {
  test::write_text(deps_.config_path, R"({"token": "t"})");
  ::chmod(deps_.config_path.c_str(), 0644);
  Json r = repair({"clean_downloads", "clean_caches", "reset_config", "Reset_config", "", "reset_config"}, deps_);
  EXPECT_EQ(r["success"], true);
  const Json& res = r["results"];
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(res[0]["message"], "无需清理（目录不存在）");
  EXPECT_EQ(res[1]["message"], "已清理 0 个缓存目录");
  const fs::path backup = root_ / "cfg" / "config.json.bak.1767225600";
  EXPECT_EQ(res[2], (Json{{"action", "reset_config"},
                          {"ok", true},
                          {"needs_restart", true},
                          {"message", "配置已重置（备份：" + backup.string() + "）。请重新登录。"}}));
  EXPECT_EQ(test::read_text(backup), R"({"token": "t"})");
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(fs::exists(deps_.config_path));
  for (int i : {3, 4}) {
    EXPECT_EQ(res[i]["message"], "未知动作（已拒绝执行）");
    EXPECT_EQ(res[i]["ok"], false);
  }
  EXPECT_EQ(res[3]["action"], "Reset_config");
  EXPECT_EQ(res[5]["message"], "无需重置（配置文件不存在，下次启动会用默认值）");
  EXPECT_EQ(res[5]["needs_restart"], true);
  EXPECT_EQ(test::LogCapture::get().count("[repair] "), 6u);
  EXPECT_TRUE(test::LogCapture::get().contains("[repair] Reset_config → ok=false 未知动作（已拒绝执行）"));
  EXPECT_TRUE(repair({}, deps_)["results"].empty());
}

TEST_F(RepairActions, ARestartPausesOnlyAfterStoppingAHost) {
  Json first = repair({"restart_exec_host"}, deps_);
  EXPECT_EQ(first["results"][0]["message"], "已重启本地执行宿主（pid=101）");
  EXPECT_TRUE(paused_.empty());
  Json second = repair({"restart_exec_host"}, deps_);
  EXPECT_EQ(second["results"][0]["message"], "已重启本地执行宿主（pid=102）");
  EXPECT_EQ(paused_, (std::vector<std::chrono::milliseconds>{kExecHostRestartPause}));
  can_start_ = false;
  Json failed = repair({"restart_exec_host"}, deps_);
  EXPECT_EQ(failed["results"][0]["ok"], false);
  EXPECT_EQ(failed["results"][0]["message"], "重启失败：sidecar 未初始化");
  EXPECT_EQ(pid_, 0u);
}

TEST_F(RepairActions, CleaningTouchesOnlyFilesAndCachesNeverThroughLinks) {
  const fs::path dl = root_ / "runtime" / "updates" / "downloads";
  test::write_text(dl / "pkg.part", std::string(1536, 'x'));
  test::write_text(dl / "sub" / "keep", "k");
  test::write_text(root_ / "outside.txt", "o");
  fs::create_symlink(root_ / "outside.txt", dl / "link");
  Json r = repair({"clean_downloads"}, deps_);
  EXPECT_EQ(r["results"][0]["message"], "已清理 1 个文件（释放 1.5 KB）");
  EXPECT_FALSE(fs::exists(dl / "pkg.part"));
  EXPECT_TRUE(fs::exists(dl / "sub" / "keep"));
  EXPECT_TRUE(fs::is_symlink(dl / "link"));

  const fs::path rt = root_ / "runtime";
  fs::create_directories(rt / "a" / "__pycache__" / "__pycache__");
  fs::create_directories(rt / "b" / "c" / "__pycache__");
  fs::create_directories(root_ / "elsewhere" / "__pycache__");
  fs::create_directory_symlink(root_ / "elsewhere", rt / "via-link");
  Json c = repair({"clean_caches"}, deps_);
  EXPECT_EQ(c["results"][0]["message"], "已清理 2 个缓存目录");
  EXPECT_FALSE(fs::exists(rt / "a" / "__pycache__"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "__pycache__"));

  // The runtime folder itself a link: nothing where it points is cleaned.
  fs::rename(rt, root_ / "runtime-real");
  fs::create_directories(root_ / "runtime-real" / "d" / "__pycache__");
  fs::create_directory_symlink(root_ / "runtime-real", rt);
  Json linked = repair({"clean_caches"}, deps_);
  EXPECT_EQ(linked["results"][0]["message"], "已清理 0 个缓存目录");
  EXPECT_TRUE(fs::exists(root_ / "runtime-real" / "d" / "__pycache__"));
}

// A link planted at either folder on the way leads the clean nowhere: the
// user's folder it names keeps every file.
TEST_F(RepairActions, ALinkedDownloadsFolderIsNeverCleanedThrough) {
  const fs::path updates = root_ / "runtime" / "updates";
  struct Case {
    fs::path link;    // planted here
    fs::path target;  // naming this folder
    fs::path kept;    // a file that must survive
  };
  const Case cases[] = {
      {updates / "downloads", root_ / "Documents", root_ / "Documents" / "thesis.docx"},
      {updates, root_ / "Projects", root_ / "Projects" / "downloads" / "thesis.docx"},
  };
  for (const Case& c : cases) {
    fs::remove_all(updates);
    test::write_text(c.kept, "years of work");
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    Json r = repair({"clean_downloads"}, deps_);
    EXPECT_EQ(r["results"][0]["ok"], false) << c.link;
    EXPECT_TRUE(r["results"][0]["message"].get<std::string>().starts_with("未清理：更新下载目录不是普通目录（"))
        << r["results"][0]["message"];
    EXPECT_EQ(test::read_text(c.kept), "years of work") << c.link;
  }
}

}  // namespace
}  // namespace vt::records
