// The diagnostics package: its entries, the days it selects, and logs that
// leave only through the redaction filter.
#include "src/records/diagnostics_export.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <future>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// The local date of `t` as eight digits.
std::string local_day(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return fmt::format("{:%Y%m%d}", tm);
}

std::string all_text_below(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out += test::read_text(e.path());
  }
  return out;
}

TEST(DiagnosticsExport, RedactionMasksCredentialsAndCutsEngineLines) {
  const std::vector<std::string> secrets = {"0123456789abcdef0123456789abcdef0123456789abcdef", "tok-1"};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-01-01 00:00:00.000 [sys] GET /api Authorization: Bearer abc123 done",
       "2026-01-01 00:00:00.000 [sys] GET /api Authorization: Bearer *** done"},
      {"[sys] wss://h/ws?token=a1&x=1&access_token=b2#refresh_token=c3",
       "[sys] wss://h/ws?token=***&x=1&access_token=***#refresh_token=***"},
      {"[sys] api_key=k1 key=k2 code=c monkey=banana", "[sys] api_key=*** key=*** code=*** monkey=banana"},
      {"[sys] token value tok-1 and 0123456789abcdef0123456789abcdef0123456789abcdef", "[sys] token value *** and ***"},
      {"[sys] " + std::string(300, 'x'), "[sys] " + std::string(300, 'x')},
      // Forms an earlier release wrote, and credentials in other spellings.
      {"[vtws] GET vtws://localhost/tok-2/s/-/docs/a.md failed",
       "[vtws] GET vtws://localhost/***/s/-/docs/a.md failed"},
      {"[nav] VTWS://localhost/tok-2?x=1 http://vtws.localhost/tok-3/s/-/b.md",
       "[nav] VTWS://localhost/***?x=1 http://vtws.localhost/***/s/-/b.md"},
      {"[nav] 页面加载: vtws://localhost/…", "[nav] 页面加载: vtws://localhost/…"},
      {R"([sys] body {"access_token":"a1","token_type":"bearer","refresh_token" : "r\"1","id":7})",
       R"([sys] body {"access_token":"***","token_type":"bearer","refresh_token" : "***","id":7})"},
      {R"([sys] text "{\"access_token\":\"a1\",\"x\":1}")", R"([sys] text "{\"access_token\":\"***\",\"x\":1}")"},
      {"[sys] id_token=i1&password=p1&client_secret=s1 password='two words'",
       "[sys] id_token=***&password=***&client_secret=*** password='***'"},
      {"[sys] Authorization: Basic dXNlcjpwYXNz next", "[sys] Authorization: Basic *** next"},
      {R"([sys] {"Authorization":"Basic dXNlcjpwYXNz"} proxy-authorization=Digest abc)",
       R"([sys] {"Authorization":"Basic ***"} proxy-authorization=Digest ***)"},
      {"[sys] Authorization header missing", "[sys] Authorization header missing"},
      {"[sys] api_key: k1 'api_key': 'k2' x-api-key=k3", "[sys] api_key: *** 'api_key': '***' x-api-key=***"},
      {"[sys] GET https://b.example/f?X-Amz-Credential=AKIA%2F1&X-Amz-Security-Token=st&X-Amz-Signature=ab12",
       "[sys] GET https://b.example/f?X-Amz-Credential=***&X-Amz-Security-Token=***&X-Amz-Signature=***"},
      {"[sys] https://c.example/f?sv=2024&sig=s%2B1&se=1 Key-Pair-Id=K&Signature=s2",
       "[sys] https://c.example/f?sv=2024&sig=***&se=1 Key-Pair-Id=K&Signature=***"},
      // Ordinary words that merely hold a name stay.
      {"[sys] key: primary, code: 5, tokens=3, designation=x", "[sys] key: primary, code: 5, tokens=3, designation=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.in, secrets), c.out) << c.in;
  const std::string engine = "2026-01-01 00:00:00.000 [out] " + std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(redact_log_line(engine, {}), "2026-01-01 00:00:00.000 [out] " + std::string(199, 'a') + "…[已裁剪]");
  const std::string short_err = "2026-01-01 00:00:00.000 [err] short";
  EXPECT_EQ(redact_log_line(short_err, {}), short_err);
}

TEST(DiagnosticsExport, DaysAndTheAuditFilter) {
  EXPECT_EQ(effective_export_days(std::nullopt), 7u);
  EXPECT_EQ(effective_export_days(0), 1u);
  EXPECT_EQ(effective_export_days(5000), 3650u);
  EXPECT_EQ(effective_export_days(3), 3u);
  Json items = Json::array({Json{{"ts", "2026-01-02 00:00:00"}}, Json{{"ts", "2026-01-01"}}, Json{{"ts", ""}},
                            Json{{"ts", 5}}, Json("x"), Json{{"ts", "2025-12-31 23:59:59"}}});
  EXPECT_EQ(filter_items_since(items, "2026-01-01"), (Json::array({items[0], items[1], items[3], items[4]})));
}

TEST(DiagnosticsExport, TenDaysOfLogsWithThreeDaysGiveTheSelectedRedactedFiles) {
  test::TempHome home;
  const fs::path root = home.path() / ".vt-data";
  const auto now = std::chrono::system_clock::now();
  for (int d = 0; d < 10; ++d) {
    const std::string day = local_day(now - std::chrono::hours(24 * d));
    test::write_text(root / "logs" / ("zph-" + day + ".log"),
                     "2026-01-01 00:00:00.000 [sys] Authorization: Bearer abc123\n"
                     "2026-01-01 00:00:00.000 [out] " +
                         std::string(500, 'q') + "\n");
  }
  test::write_text(root / "logs" / "client.log", "no date\n");
  test::write_text(root / "logs" / "zph-20000101.LOG", "never\n");
  test::write_text(root / "runtime" / "exec_host.token", "secret-token-value");
  test::write_text(root / "runtime" / "zph-sessions" / "s1.jsonl", "conversation body");
  fs::create_directories(root / "runtime" / "zph-sessions" / "folder");

  ExportSources sources;
  sources.history_stats = [] { return Json{{"files", 0}}; };
  sources.secrets = {"secret-token-value"};
  auto r = export_diagnostics(3, sources, now);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["log_files"], 5);  // four days from the cutoff through today, and client.log
  EXPECT_EQ((*r)["sessions"], 1);
  const fs::path package = (*r)["path"].get<std::string>();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(package)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"README.txt", "audit-client-tail.json", "audit-client-verify.json", "env.json",
                                      "history-stats.json", "logs", "sessions-index.json", "usage.json"}));
  EXPECT_FALSE(fs::exists(package / "logs" / ("zph-" + local_day(now - 96h) + ".log")));
  EXPECT_TRUE(fs::exists(package / "logs" / ("zph-" + local_day(now - 72h) + ".log")));

  const std::string everything = all_text_below(package);
  const std::string long_line(201, 'q');
  for (const std::string& leaked :
       {std::string("abc123"), std::string("secret-token-value"), std::string("conversation body"), long_line}) {
    EXPECT_EQ(everything.find(leaked), std::string::npos) << leaked;
  }
  Json env = Json::parse(test::read_text(package / "env.json"));
  EXPECT_EQ(env["os"], "linux");
  EXPECT_EQ(env["export_days"], 3);
  Json tail = Json::parse(test::read_text(package / "audit-client-tail.json"));
  EXPECT_EQ(tail, (Json{{"count", 0}, {"days", 3}, {"items", Json::array()}}));

  const std::string readme = test::read_text(package / "README.txt");
  const auto second_line = readme.find('\n') + 1;
  const auto third_line = readme.find('\n', second_line) + 1;
  EXPECT_EQ(readme.substr(0, second_line), "Veltrano 客户端诊断包\n");
  EXPECT_EQ(readme.substr(second_line, 15), "生成时间：");
  EXPECT_EQ(readme.substr(third_line),
            "\n包含：\n"
            "  env.json                    环境与数据目录信息（无密钥）\n"
            "  logs/                       摘要日志（5 个文件；会话正文已在写入时裁剪）\n"
            "  sessions-index.json         会话索引（仅文件名与大小，不含正文）\n"
            "  audit-client-tail.json      客户端写操作审计（最近 200 条，带哈希链）\n"
            "  audit-client-verify.json    审计链自校验结果（valid=true 表示未被篡改）\n"
            "  usage.json                  能力使用率（只有计数，无任何内容）\n"
            "  history-stats.json          文件版本历史概况\n"
            "\n"
            "\u26A0\uFE0F 本包**不含**会话正文、文件内容与任何密钥值。\n");
}

TEST(DiagnosticsExport, OnlyRegularLogFilesAreCopiedAndCounted) {
  test::TempHome home;
  const fs::path root = home.path() / ".vt-data";
  const auto now = std::chrono::system_clock::now();
  const std::string today = "zph-" + local_day(now) + ".log";
  test::write_text(root / "logs" / today, "a line\n");
  test::write_text(home.path() / "outside.txt", "OUTSIDE FILE\n");
  fs::create_symlink(home.path() / "outside.txt", root / "logs" / "linked.log");
  ASSERT_EQ(::mkfifo((root / "logs" / "pipe.log").c_str(), 0600), 0);
  fs::create_directories(root / "logs" / "folder.log");

  ExportSources sources;
  sources.history_stats = [] { return Json{{"files", 0}}; };
  auto running = std::async(std::launch::async, [&] { return export_diagnostics(3, sources, now); });
  if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    int fd = ::open((root / "logs" / "pipe.log").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    running.wait();
    FAIL() << "a FIFO named like a log held the export";
  }
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["log_files"], 1);
  const fs::path copied = fs::path((*r)["path"].get<std::string>()) / "logs";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copied)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{today});
  EXPECT_EQ(all_text_below(copied).find("OUTSIDE"), std::string::npos);
}

TEST(DiagnosticsExport, APackageFolderThatCannotBeMadeRejectsAndWritesNothing) {
  test::TempHome home;
  test::write_text(home.path() / ".vt-data" / "diagnostics", "a file in the way");
  auto r = export_diagnostics(std::nullopt, ExportSources{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("创建目录失败：", 0), 0u) << r.error();
}

// A link planted at diagnostics/ or at the sessions' folder leads nowhere:
// no package is written where it points, and no name from there is listed.
TEST(DiagnosticsExport, ALinkAtItsFoldersIsRefusedAndNothingOutsideChanges) {
  test::TempHome home;
  const fs::path root = home.path() / ".vt-data";
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "their-session.jsonl", "theirs");
  fs::create_directories(root / "runtime");
  fs::create_directory_symlink(outside, root / "diagnostics");
  fs::create_directory_symlink(outside, root / "runtime" / "zph-sessions");
  test::LogCapture::get().clear();

  auto r = export_diagnostics(std::nullopt, ExportSources{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建目录失败：数据目录 ")) << r.error();
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Warn, "[data] 数据目录 "));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"their-session.jsonl"});

  fs::remove(root / "diagnostics");
  auto made = export_diagnostics(std::nullopt, ExportSources{});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["sessions"], 0);
  EXPECT_EQ(all_text_below((*made)["path"].get<std::string>()).find("their-session"), std::string::npos);
}

}  // namespace
}  // namespace vt::records
