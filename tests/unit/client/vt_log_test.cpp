// Data root and client log.
#include "src/client/vt_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace vt::client {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempHome;

platform::ConfinedDir folder_at(const fs::path& dir) { return platform::ConfinedDir::open(dir).value(); }

std::string pad(std::string s, std::size_t n) {
  s.resize(n, 'x');
  return s;
}

TEST(LogBody, ElisionTruncationAndEscaping) {
  const std::string elided240 = "[内容已省略 len=240 字节]";
  std::string three(1999, 'a');
  three += "中";  // bytes 1999..2001
  three += std::string(10, 'b');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"239 bytes with text-delta stay", pad("text-delta", 239), pad("text-delta", 239)},
      {"240 bytes with text-delta are elided", pad("text-delta", 240), elided240},
      {"quoted key without a set-B marker stays", pad("{\"content\":1}", 300), pad("{\"content\":1}", 300)},
      {"set A and set B both needed", pad("\"delta\" assistant/chunk", 240), elided240},
      {"2001 ASCII bytes are cut at 2000", std::string(2001, 'q'), std::string(2000, 'q') + "…[截断，共 2001 字节]"},
      {"a character across byte 2000 is kept whole", three, three.substr(0, 2002) + "…[截断，共 2012 字节]"},
      {"empty message", "", ""},
      {"line breaks are escaped", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"a terminal's escape is shown, never sent", "a\x1b[2Jb\x1b]0;t\x07", "a\\u001B[2Jb\\u001B]0;t\\u0007"},
      {"bidi override and invalid bytes", "x\u202Ey\xff", "x\\u202Ey\\xFF"},
      {"an escape beside a line break", "\x1b\n\x1b", "\\u001B\\n\\u001B"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_body(c.in), c.out) << c.name;
}

TEST(LogCap, EnvironmentValues) {
  struct Case {
    std::optional<std::string> v;
    std::uint64_t mib;
  } cases[] = {{std::nullopt, 200}, {"0", 200}, {"abc", 200}, {"-5", 200}, {" 10 ", 10}, {"+5", 5}, {"", 200}};
  for (const auto& c : cases) {
    ScopedEnv e("VT_LOG_MAX_MB", c.v);
    EXPECT_EQ(log_cap_bytes(), c.mib * 1048576u) << c.v.value_or("<unset>");
  }
}

TEST(LogCap, DeletesOldestLogFilesAndOnlyThem) {
  TempHome home;
  fs::path dir = home.path() / "logs";
  test::write_text(dir / "a.log", std::string(100, 'a'));
  test::write_text(dir / "zph-20260101.log", std::string(100, 'b'));
  test::write_text(dir / "zph-20260102.log", std::string(100, 'c'));
  test::write_text(dir / "notes.txt", std::string(1000, 'n'));
  fs::create_directories(dir / "old.log");  // counted, cannot be deleted
  struct stat st {};
  ::lstat((dir / "old.log").c_str(), &st);
  const auto dir_size = static_cast<std::uint64_t>(st.st_size);

  enforce_log_cap(folder_at(dir), 150 + dir_size);
  EXPECT_FALSE(fs::exists(dir / "a.log"));
  EXPECT_FALSE(fs::exists(dir / "zph-20260101.log"));
  EXPECT_TRUE(fs::exists(dir / "zph-20260102.log"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "old.log"));

  // A cap below the newest file alone removes every log file it can.
  enforce_log_cap(folder_at(dir), 1);
  EXPECT_FALSE(fs::exists(dir / "zph-20260102.log"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(ListLogFiles, ExtensionRule) {
  TempHome home;
  for (const char* n : {"x.log", ".log", "x.LOG", "x.log.1", "a.b.log"}) test::write_text(home.path() / n, "1");
  std::set<std::string> names;
  for (const auto& [name, size] : list_log_files(folder_at(home.path()))) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"x.log", "a.b.log"}));
}

TEST(DataRoot, EnvironmentOverrideIsTrimmedAndBlankIgnored) {
  TempHome home;
  {
    ScopedEnv e("VT_DATA_ROOT", "  /tmp/some root  ");
    EXPECT_EQ(data_root(), fs::path("/tmp/some root"));
  }
  {
    ScopedEnv e("VT_DATA_ROOT", "   ");
    EXPECT_EQ(data_root(), home.path() / ".vt-data");
  }
}

TEST(DataRoot, LegacyFolderIsCarriedOverOnce) {
  TempHome home;
  test::write_text(home.path() / ".veltrano" / "a.txt", "A");
  test::write_text(home.path() / ".veltrano" / "sub" / "b.txt", "B");
  EXPECT_EQ(data_root(), home.path() / ".vt-data");
  EXPECT_EQ(test::read_text(home.path() / ".vt-data" / "sub" / "b.txt"), "B");
  EXPECT_TRUE(fs::exists(home.path() / ".veltrano" / "a.txt"));
  // A later legacy change is not copied again.
  test::write_text(home.path() / ".veltrano" / "c.txt", "C");
  (void)data_root();
  EXPECT_FALSE(fs::exists(home.path() / ".vt-data" / "c.txt"));
}

// The carry-over reads nothing a link leads to: a link in the legacy folder
// is not copied, and a legacy folder that is itself a link is not carried.
TEST(DataRoot, TheLegacyCarryOverFollowsNoLink) {
  TempHome home;
  const fs::path legacy = home.path() / ".veltrano";
  const fs::path outside = home.path() / "outside";
  test::write_text(outside / "secret.txt", "S");
  test::write_text(legacy / "a.txt", "A");
  test::write_text(legacy / "sub" / "b.txt", "B");
  fs::create_symlink(outside / "secret.txt", legacy / "secret.txt");
  fs::create_directory_symlink(outside, legacy / "sub" / "out");
  EXPECT_EQ(data_root(), home.path() / ".vt-data");
  const fs::path fresh = home.path() / ".vt-data";
  EXPECT_EQ(test::read_text(fresh / "a.txt"), "A");
  EXPECT_EQ(test::read_text(fresh / "sub" / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "secret.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "sub" / "out")));

  fs::remove_all(fresh);
  fs::remove_all(legacy);
  fs::create_directory_symlink(outside, legacy);
  EXPECT_EQ(data_root(), fresh);
  EXPECT_FALSE(fs::exists(fresh / "secret.txt"));
}

TEST(DataRoot, PlainFileCountsAsExisting) {
  TempHome home;
  test::write_text(home.path() / ".vt-data", "not a folder");
  test::write_text(home.path() / ".veltrano" / "a.txt", "A");
  EXPECT_EQ(data_root(), home.path() / ".vt-data");
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".vt-data"));
}

TEST(LogAppend, LineFormatAndPrivateModes) {
  TempHome home;
  log_append("sys", "[x] hello\nforged line");
  log_append("out", "");
  fs::path dir = home.path() / ".vt-data" / "logs";
  auto files = list_log_files(folder_at(dir));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].first, std::regex(R"(zph-\d{8}\.log)")));
  std::string text = test::read_text(dir / files[0].first);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[sys\] \[x\] hello\\nforged line\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[out\] \n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st {};
  ::stat((dir / files[0].first).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Today's daily file name, as the log forms it.
std::string today_log_name() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return "zph-" + std::string(buf) + ".log";
}

// Anything but a regular file at the day's name is moved aside, never
// written through nor waited on (a FIFO without a reader would hold the
// open for good), and the day starts a new file that says so.
TEST(LogAppend, AnythingButARegularFileAtTheDaysNameIsMovedAside) {
  TempHome home;
  const fs::path dir = home.path() / ".vt-data" / "logs";
  const fs::path outside = home.path() / "outside.txt";
  const std::string name = today_log_name();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    mode_t kind;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }, S_IFLNK},
      {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(home.path() / "absent", p); }, S_IFLNK},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::write_text(outside, "kept");
    c.plant(dir / name);
    log_append("sys", "after");

    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != name) aside.push_back(e.path().filename().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with(name + ".aside-")) << aside[0];
    struct stat st {};
    ASSERT_EQ(::lstat((dir / aside[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[sys\] \[日志\] )" + name + " 不是普通文件，已移到 " +
                     aside[0] + R"(，从此重新开始记录\n)" + R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[sys\] after\n)");
    const std::string text = test::read_text(dir / name);
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    EXPECT_EQ(test::read_text(outside), "kept");
    EXPECT_FALSE(fs::exists(home.path() / "absent"));
  }
}

// A link planted at the logs folder's name, or at the data root's, leads
// nowhere: the cap deletes nothing where it points, no line lands there,
// and standard error says why the line is not in the log.
TEST(LogAppend, ALinkAtTheLogsFolderIsRefusedAndNothingOutsideChanges) {
  struct Case {
    const char* what;
    const char* link;  // beneath the home
    const char* refused;
  } cases[] = {
      {"logs/", ".vt-data/logs", ".vt-data/logs"},
      {"the data root", ".vt-data", ".vt-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    ScopedEnv cap("VT_LOG_MAX_MB", "1");
    const fs::path outside = home.path() / "elsewhere";
    test::write_text(outside / "server.log", std::string(2 << 20, 's'));
    test::write_text(outside / "logs" / "server.log", std::string(2 << 20, 's'));
    fs::create_directories((home.path() / c.link).parent_path());
    fs::create_directory_symlink(std::string_view(c.link) == ".vt-data" ? outside : outside / "logs",
                                 home.path() / c.link);

    testing::internal::CaptureStderr();
    log_append("sys", "a line");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_symlink(home.path() / c.link));
    for (const fs::path& dir : {outside, outside / "logs"}) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, dir == outside ? (std::vector<std::string>{"logs", "server.log"})
                                      : (std::vector<std::string>{"server.log"}));
    }
    EXPECT_EQ(fs::file_size(outside / "logs" / "server.log"), 2u << 20);
    EXPECT_TRUE(err.starts_with("[日志] 数据目录 " + (home.path() / c.refused).string() +
                                " 无法使用（不是文件夹或是链接，已拒绝）："))
        << err;
    EXPECT_TRUE(err.ends_with("[sys] a line\n")) << err;
  }
}

TEST(ClientLogSink, KeepsOwnInfoAndEveryWarning) {
  TempHome home;
  auto sink = client_log_sink();
  struct Case {
    log::Level level;
    const char* target;
    bool kept;
  } cases[] = {
      {log::Level::Info, "quillon_client_lib::config", true},
      {log::Level::Info, "quillon_client", true},
      {log::Level::Info, "selvarn_zph_local_host::grants", false},
      {log::Level::Info, "other::quillon_client", false},
      {log::Level::Warn, "selvarn_zph_local_host::grants", true},
      {log::Level::Error, "anything", true},
      {log::Level::Debug, "quillon_client_lib", false},
  };
  for (const auto& c : cases) {
    std::string text = std::string("msg-") + c.target + "-" + std::string(log::level_name(c.level));
    if (sink->enabled(c.level, c.target)) sink->log(log::Record{c.level, c.target, text});
    std::string all;
    const fs::path logs = home.path() / ".vt-data" / "logs";
    for (const auto& [name, s] : list_log_files(folder_at(logs))) all += test::read_text(logs / name);
    std::string expect = std::string(log::level_name(c.level)) + " " + text;
    EXPECT_EQ(all.find("[sys] " + expect) != std::string::npos, c.kept) << c.target;
  }
}

}  // namespace
}  // namespace vt::client
