// The sandbox rules: the file taken whole or not at all, the switches read
// exactly, the extra roots checked at load, and the run's cell filled once.
#include "src/workspace/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

const char* const kSwitches[] = {"VT_SANDBOX_ENABLED",      "VT_SANDBOX_MAX_PROCESSES", "VT_SANDBOX_MAX_MEMORY_MB",
                                 "VT_SANDBOX_MAX_CPU_SECS", "VT_SANDBOX_KILL_ON_CLOSE", "VT_SANDBOX_EXTRA_WRITE_ROOTS",
                                 "VT_EXEC_DATA_DIR"};

class SandboxRulesLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSwitches) cleared_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    dir_ = fs::canonical(home_.path()) / "exec";
    fs::create_directories(dir_);
    test::LogCapture::get().clear();
  }
  void write_rules(const std::string& text) { test::write_text(dir_ / "sandbox_rules.json", text); }
  client::SandboxRules load() { return load_sandbox_rules(dir_); }
  std::size_t warns() const {
    std::size_t n = 0;
    for (const auto& e : test::LogCapture::get().entries()) n += e.level == log::Level::Warn;
    return n;
  }

  test::TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  fs::path dir_;
};

TEST_F(SandboxRulesLoad, NoFileAndNoSwitchesGiveTheDefaultsAndOnlyTheSummaryLine) {
  ScopedEnv exec("VT_EXEC_DATA_DIR", dir_.string());
  SandboxRulesCell cell;
  init_sandbox_rules(cell);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), client::SandboxRules{});
  const auto entries = test::LogCapture::get().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "quillon_client_lib::sandbox");
  EXPECT_EQ(entries[0].text,
            "[sandbox] 规则：enabled=true max_processes=16 max_memory_mb=1024 max_cpu_secs=300 kill_on_close=true");
}

TEST_F(SandboxRulesLoad, AFileIsTakenWholeWithUnknownKeysSkipped) {
  write_rules(R"({"max_cpu_secs": 60})");
  client::SandboxRules r = load();
  client::SandboxRules want;
  want.max_cpu_secs = 60;
  EXPECT_EQ(r, want);
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Info,
                                               "[sandbox] 已加载规则 " + (dir_ / "sandbox_rules.json").string()));

  write_rules(R"({"other": {"deep": [1, 2.5, null]}, "enabled": false, "max_processes": 4294967295,
                  "max_memory_mb": 18446744073709551615, "kill_on_close": false, "extra_write_roots": []})");
  r = load();
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.kill_on_close);
  EXPECT_EQ(r.max_processes, 4294967295u);
  EXPECT_EQ(r.max_memory_mb, 18446744073709551615u);
  EXPECT_EQ(warns(), 0u);
}

TEST_F(SandboxRulesLoad, AFileWithAnyFaultGivesTheDefaultsAndOneWarnLine) {
  const char* const bad[] = {
      R"({"max_processes": -1})",
      R"({"max_processes": 4294967296})",
      R"({"max_memory_mb": 18446744073709551616})",
      R"({"max_cpu_secs": 2.5})",
      R"({"max_cpu_secs": 1e3})",
      R"({"enabled": "false"})",
      R"({"enabled": null})",
      R"({"enabled": false, "enabled": false})",
      R"({"extra_write_roots": "/x"})",
      R"({"extra_write_roots": ["/x", 1]})",
      "",
      "\xEF\xBB\xBF{\"enabled\": false}",
      R"({"enabled": false} x)",
      R"([{"enabled": false}])",
      R"({"enabled": false /* off */})",
  };
  for (const char* text : bad) {
    test::LogCapture::get().clear();
    write_rules(text);
    EXPECT_EQ(load(), client::SandboxRules{}) << text;
    ASSERT_EQ(warns(), 1u) << text;
    EXPECT_TRUE(test::LogCapture::get().contains(
        log::Level::Warn, "[sandbox] 规则文件解析失败（用默认值）：" + (dir_ / "sandbox_rules.json").string() + "："))
        << text;
  }
}

// A rules file at the size limit is read; one byte more is refused, and the
// log says why the defaults hold.
TEST_F(SandboxRulesLoad, AFilePastTheSizeLimitGivesTheDefaultsWithAWarning) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string rules = R"({"enabled": false})";
  client::SandboxRules off;
  off.enabled = false;
  for (std::size_t size : {kLimit, kLimit + 1}) {
    test::LogCapture::get().clear();
    write_rules(rules + std::string(size - rules.size(), ' '));
    const bool past = size > kLimit;
    EXPECT_EQ(load(), past ? client::SandboxRules{} : off) << size;
    EXPECT_EQ(warns(), past ? 1u : 0u) << size;
    EXPECT_EQ(
        test::LogCapture::get().contains(log::Level::Warn, "[sandbox] 规则文件过大（上限 1048576 字节，用默认值）：" +
                                                               (dir_ / "sandbox_rules.json").string()),
        past)
        << size;
  }
}

TEST_F(SandboxRulesLoad, AnUnreadableFileGivesTheDefaultsSilently) {
  write_rules("{\"enabled\": false, \"x\": \"\xff\"}");  // not UTF-8
  EXPECT_EQ(load(), client::SandboxRules{});
  fs::remove(dir_ / "sandbox_rules.json");
  EXPECT_EQ(load(), client::SandboxRules{});
  EXPECT_EQ(load_sandbox_rules(dir_ / "missing"), client::SandboxRules{});
  EXPECT_TRUE(test::LogCapture::get().entries().empty());
}

TEST_F(SandboxRulesLoad, APlantedFifoOrFolderGivesTheDefaultsWithoutBlocking) {
  const fs::path file = dir_ / "sandbox_rules.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return load(); });
  if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_EQ(loading.get(), client::SandboxRules{});
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(load(), client::SandboxRules{});
  EXPECT_TRUE(test::LogCapture::get().entries().empty());
}

// A link at the rules file's name, at the folder's own name, or at the
// data folder's runtime/ is refused with a Warn line: the rules where it
// points are never taken.
TEST_F(SandboxRulesLoad, ALinkAtTheFileOrItsFolderIsRefusedAndTheDefaultsStay) {
  const fs::path outside = home_.path() / "outside";
  test::write_text(outside / "sandbox_rules.json", R"({"enabled": false, "max_processes": 3})");
  const fs::path data = home_.path() / "data";
  struct Case {
    const char* what;
    fs::path link;
    fs::path to;
    std::string warning;
  } cases[] = {
      {"file", dir_ / "sandbox_rules.json", outside / "sandbox_rules.json",
       "[sandbox] 规则文件是链接（已拒绝，用默认值）：" + (dir_ / "sandbox_rules.json").string()},
      {"folder", dir_, outside, "[data] 数据目录 " + dir_.string() + " 无法使用（不是文件夹或是链接，已拒绝）："},
      {"runtime", data / "runtime", outside,
       "[data] 数据目录 " + (data / "runtime").string() + " 无法使用（不是文件夹或是链接，已拒绝）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture::get().clear();
    fs::remove_all(dir_);
    fs::remove_all(data);
    if (c.link != dir_) fs::create_directories(dir_);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.to, c.link);
    client::SandboxRules got;
    if (c.link == data / "runtime") {
      ScopedEnv root("VT_DATA_ROOT", data.string());
      SandboxRulesCell cell;
      init_sandbox_rules(cell);
      got = *cell.get();
    } else {
      got = load();
    }
    EXPECT_EQ(got, client::SandboxRules{});
    std::size_t refusals = 0;
    for (const auto& e : test::LogCapture::get().entries()) {
      refusals += e.level == log::Level::Warn && e.text.starts_with(c.warning);
    }
    EXPECT_EQ(refusals, 1u);
  }
}

TEST_F(SandboxRulesLoad, SwitchesAreReadExactly) {
  struct Case {
    const char* name;
    const char* value;
    std::uint64_t processes;
    bool kill_on_close;
  };
  const Case cases[] = {
      {"VT_SANDBOX_MAX_PROCESSES", "+8", 8, true},
      {"VT_SANDBOX_MAX_PROCESSES", " 8 ", 8, true},
      {"VT_SANDBOX_MAX_PROCESSES", "8.0", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "-8", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "+", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "1 000", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "18446744073709551616", 16, true},
      {"VT_SANDBOX_MAX_PROCESSES", "4294967297", 1, true},  // the low 32 bits
      {"VT_SANDBOX_KILL_ON_CLOSE", "False", 16, true},
      {"VT_SANDBOX_KILL_ON_CLOSE", "off", 16, true},
      {"VT_SANDBOX_KILL_ON_CLOSE", "", 16, true},
      {"VT_SANDBOX_KILL_ON_CLOSE", "  no ", 16, false},
      {"VT_SANDBOX_KILL_ON_CLOSE", "0", 16, false},
      {"VT_SANDBOX_KILL_ON_CLOSE", "false", 16, false},
  };
  for (const Case& c : cases) {
    ScopedEnv v(c.name, c.value);
    client::SandboxRules r = load();
    EXPECT_EQ(r.max_processes, c.processes) << c.name << "=" << c.value;
    EXPECT_EQ(r.kill_on_close, c.kill_on_close) << c.name << "=" << c.value;
  }
  // The switches come after the file.
  write_rules(R"({"max_cpu_secs": 60, "enabled": true})");
  ScopedEnv cpu("VT_SANDBOX_MAX_CPU_SECS", "7");
  ScopedEnv enabled("VT_SANDBOX_ENABLED", "no");
  client::SandboxRules r = load();
  EXPECT_EQ(r.max_cpu_secs, 7u);
  EXPECT_FALSE(r.enabled);
}

TEST_F(SandboxRulesLoad, ExtraRootsAreCheckedAndTheSwitchReplacesTheFileListOnlyWithAPiece) {
  const fs::path profile = fs::canonical(home_.path());
  fs::create_directories(profile / "proj" / "a");
  fs::create_directories(profile / "proj" / "b");
  ScopedEnv home("HOME", profile.string());
  write_rules(R"({"extra_write_roots": [")" + (profile / "proj/a").string() + R"(", "relative", ")" +
              (profile / "proj/a/").string() + R"(", "   ", "/usr/lib"]})");
  client::SandboxRules r = load();
  EXPECT_EQ(r.extra_write_roots, (std::vector<std::string>{(profile / "proj/a").string()}));
  EXPECT_EQ(r.rejected_extra_roots,
            (std::vector<std::string>{"relative（必须是绝对路径）", "/usr/lib（属系统目录范围）"}));
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Warn,
      "[sandbox] 以下额外可写根被拒绝（不安全或不存在）：relative（必须是绝对路径）；/usr/lib（属系统目录范围）"));
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Info, "[sandbox] 额外可写根 1 项：[\"" + (profile / "proj/a").string() + "\"]"));
  {
    ScopedEnv only_separators("VT_SANDBOX_EXTRA_WRITE_ROOTS", " ; ,\n;");
    EXPECT_EQ(load().extra_write_roots, r.extra_write_roots);
  }
  ScopedEnv one("VT_SANDBOX_EXTRA_WRITE_ROOTS", " " + (profile / "proj/b").string() + " ;");
  client::SandboxRules switched = load();
  EXPECT_EQ(switched.extra_write_roots, (std::vector<std::string>{(profile / "proj/b").string()}));
  EXPECT_TRUE(switched.rejected_extra_roots.empty());
}

TEST_F(SandboxRulesLoad, AReaderBeforeSetupKeepsTheRulesWithoutTheFile) {
  ScopedEnv exec("VT_EXEC_DATA_DIR", dir_.string());
  write_rules(R"({"max_cpu_secs": 60})");
  SandboxRulesCell cell;
  EXPECT_EQ(sandbox_rules(cell).max_cpu_secs, 300u);
  EXPECT_TRUE(test::LogCapture::get().entries().empty());
  init_sandbox_rules(cell);  // still loads and logs
  EXPECT_TRUE(test::LogCapture::get().contains("max_cpu_secs=60"));
  EXPECT_EQ(sandbox_rules(cell).max_cpu_secs, 300u);
  EXPECT_TRUE(extra_write_roots_snapshot(cell).empty());
}

TEST(SandboxSplitRootList, SplitsAtSemicolonsCommasAndLineFeeds) {
  EXPECT_EQ(split_root_list("/a; ;/b,\n"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(split_root_list(" /with blank \t,/c"), (std::vector<std::string>{"/with blank", "/c"}));
  EXPECT_TRUE(split_root_list(" ;;, \n").empty());
  EXPECT_TRUE(split_root_list("").empty());
}

}  // namespace
}  // namespace vt::workspace
