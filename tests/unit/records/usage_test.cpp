// The usage counters: the file's shape after counts, the refused blank
// name, the key and date caps, damaged input, a writer killed before its
// rename, the report's order, and both commands as a page calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "src/client/app_state.hpp"
#include "src/records/audit.hpp"
#include "src/records/vt_usage.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::system_clock;

// Local noon of day `day` after 2026-03-01 (mktime carries the overflow),
// so consecutive values are consecutive local dates whatever the zone.
Clock::time_point local_noon(int day, int minute = 0) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1 + day;
  tm.tm_hour = 12;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}
std::string stamp(Clock::time_point t) { return local_timestamp(t); }
std::string date(Clock::time_point t) { return stamp(t).substr(0, 10); }

class UsageFile : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "data" / "usage" / "usage.json"; }
  Json count(const std::string& kind, const std::string& name, Clock::time_point at) {
    auto r = record_usage(file(), kind, name, at);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
  }
  Json stored() const { return Json::parse(test::read_text(file())); }
  void seed(const Json& doc) {
    fs::create_directories(file().parent_path());
    test::write_text(file(), json::dump(doc, 2));
  }
  Json report() const { return build_usage_report(file()); }

  test::TempHome home_;
};

TEST_F(UsageFile, TwoCountsGiveTheDocumentedShape) {
  const auto t1 = local_noon(0, 0);
  const auto t2 = local_noon(0, 7);
  EXPECT_EQ(count("tool", "x", t1), (Json{{"count", 1}, {"key", "tool:x"}, {"ok", true}}));
  Json entry{{"count", 1}, {"first_seen", stamp(t1)}, {"kind", "tool"}, {"last_used", stamp(t1)}, {"name", "x"}};
  EXPECT_EQ(stored(), (Json{{"days", {date(t1)}}, {"tools", {{"tool:x", entry}}}}));

  EXPECT_EQ(count("tool", "x", t2), (Json{{"count", 2}, {"key", "tool:x"}, {"ok", true}}));
  entry["count"] = 2;
  entry["last_used"] = stamp(t2);
  Json doc{{"days", {date(t1)}}, {"tools", {{"tool:x", entry}}}};
  EXPECT_EQ(stored(), doc);
  // Pretty-printed with two spaces, keys in byte order.
  EXPECT_EQ(test::read_text(file()), json::dump(doc, 2));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UsageFile, KeysKeepTheNameAsGivenAndBlankNamesTouchNothing) {
  const auto t = local_noon(0);
  EXPECT_EQ(count("tool", " x ", t)["key"], "tool: x ");
  EXPECT_EQ(count("", "x", t)["key"], ":x");
  EXPECT_EQ(stored()["tools"]["tool: x "]["name"], " x ");
  EXPECT_EQ(stored()["tools"][":x"]["kind"], "");
  const std::string before = test::read_text(file());

  for (const char* blank : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    auto r = record_usage(file(), "tool", blank, t);
    ASSERT_FALSE(r.has_value()) << blank;
    EXPECT_EQ(r.error(), "名称不能为空");
  }
  EXPECT_EQ(test::read_text(file()), before);

  // Without a file, a refused count creates neither the file nor its folder.
  const fs::path elsewhere = home_.path() / "other" / "usage" / "usage.json";
  EXPECT_FALSE(record_usage(elsewhere, "tool", " ", t).has_value());
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
}

TEST_F(UsageFile, TheKeyCapStopsNewKeysButNotTheirDate) {
  struct Case {
    std::size_t seeded;
    bool stored;
  } cases[] = {{kUsageMaxTools - 1, true}, {kUsageMaxTools, false}, {kUsageMaxTools + 5, false}};
  const auto t = local_noon(3);
  for (const auto& c : cases) {
    Json tools = Json::object();
    for (std::size_t i = 0; i < c.seeded; ++i) tools["k:" + std::to_string(i)] = Json{{"count", 4}};
    seed(Json{{"days", {"2026-01-01"}}, {"tools", tools}});

    EXPECT_EQ(count("new", "one", t)["count"], 1) << c.seeded;
    Json doc = stored();
    EXPECT_EQ(doc["tools"].contains("new:one"), c.stored) << c.seeded;
    EXPECT_EQ(doc["tools"].size(), c.stored ? c.seeded + 1 : c.seeded);
    EXPECT_EQ(doc["days"], (Json{"2026-01-01", date(t)})) << c.seeded;
    // A key the file already has still counts at the cap.
    EXPECT_EQ(count("k", "0", t)["count"], 5) << c.seeded;
  }
}

TEST_F(UsageFile, TheDateListKeepsTheNewest120InFirstCountedOrder) {
  auto dates = [](int n) {
    Json days = Json::array();
    for (int i = 0; i < n; ++i) days.push_back(date(local_noon(i)));
    return days;
  };
  const auto later = local_noon(200);
  struct Case {
    int seeded;
    Clock::time_point at;
    std::size_t size_after;
    bool oldest_dropped;
  } cases[] = {
      {static_cast<int>(kUsageMaxDays) - 1, later, kUsageMaxDays, false},
      {static_cast<int>(kUsageMaxDays), later, kUsageMaxDays, true},
      // A hand-edited longer list that already holds today stays as it is.
      {130, local_noon(129), 130, false},
  };
  for (const auto& c : cases) {
    seed(Json{{"days", dates(c.seeded)}, {"tools", Json::object()}});
    count("tool", "x", c.at);
    Json days = stored()["days"];
    ASSERT_EQ(days.size(), c.size_after) << c.seeded;
    EXPECT_EQ(days.front(), date(local_noon(c.oldest_dropped ? 1 : 0))) << c.seeded;
    EXPECT_EQ(days.back(), date(c.at)) << c.seeded;
  }

  // A clock set back appends the earlier date after the later ones; the
  // second count that day changes nothing.
  seed(Json{{"days", {date(local_noon(10))}}, {"tools", Json::object()}});
  count("tool", "x", local_noon(2));
  count("tool", "x", local_noon(2, 30));
  EXPECT_EQ(stored()["days"], (Json{date(local_noon(10)), date(local_noon(2))}));
}

TEST_F(UsageFile, OddEntriesRestartAndOtherKeysStay) {
  const auto t = local_noon(5);
  struct Case {
    Json entry;
    std::uint64_t next;
    std::string first_seen;
  } cases[] = {
      {Json{{"count", -3}, {"first_seen", "then"}}, 1, "then"},
      {Json{{"count", 2.5}}, 1, stamp(t)},
      {Json{{"count", "7"}}, 1, stamp(t)},
      {Json{{"count", nullptr}, {"first_seen", 5}}, 1, stamp(t)},
      {Json{{"first_seen", "then"}}, 1, "then"},
      {Json{{"count", 7}, {"first_seen", "then"}, {"extra", 1}}, 8, "then"},
      {Json{{"count", 0}}, 1, stamp(t)},
      {Json::array({1}), 1, stamp(t)},
      {Json("x"), 1, stamp(t)},
  };
  for (const auto& c : cases) {
    seed(Json{{"days", {"old", 3, nullptr}}, {"tools", {{"tool:x", c.entry}}}, {"note", {{"kept", true}}}});
    EXPECT_EQ(count("tool", "x", t)["count"], c.next) << c.entry;
    Json doc = stored();
    EXPECT_EQ(
        doc["tools"]["tool:x"],
        (Json{
            {"count", c.next}, {"first_seen", c.first_seen}, {"kind", "tool"}, {"last_used", stamp(t)}, {"name", "x"}}))
        << c.entry;
    EXPECT_EQ(doc["note"], (Json{{"kept", true}}));
    EXPECT_EQ(doc["days"], (Json{"old", date(t)}));
  }
}

TEST_F(UsageFile, ADamagedFileGivesWayToAFreshDocument) {
  const auto t = local_noon(1);
  const Json fresh{
      {"days", {date(t)}},
      {"tools",
       {{"tool:x",
         {{"count", 1}, {"first_seen", stamp(t)}, {"kind", "tool"}, {"last_used", stamp(t)}, {"name", "x"}}}}}};
  for (const char* text : {"not json", "[1,2]", "", "\"text\"", R"({"tools":{},"tools":{}})", "{\"days\":[]} x"}) {
    fs::create_directories(file().parent_path());
    test::write_text(file(), text);
    EXPECT_EQ(count("tool", "x", t)["count"], 1) << text;
    EXPECT_EQ(stored(), fresh) << text;
  }
  // A tools value that is no object is replaced; days that are no list too.
  seed(Json{{"days", "2026"}, {"tools", {1, 2}}});
  count("tool", "x", t);
  EXPECT_EQ(stored(), fresh);
}

// Counts the strict reader refuses are still counts a person may want: the
// file is kept beside the fresh one, and the log says where.
TEST_F(UsageFile, ADamagedFileIsKeptAsideAndTheLogSaysWhere) {
  const auto t = local_noon(1);
  const std::string counts = R"({"days":[],"tools":{"tool:x":{"count":41}}})";
  const std::vector<std::string> damaged = {"\xEF\xBB\xBF" + counts,
                                            R"({"days":[],"tools":{"tool:x":{"count":41}},"days":[]})", "not json"};
  for (const std::string& text : damaged) {
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    test::write_text(file(), text);
    test::LogCapture::get().clear();
    EXPECT_EQ(count("tool", "x", t)["count"], 1) << text;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path().filename().string().starts_with("usage.json.aside-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(test::read_text(kept[0]), text);
    EXPECT_TRUE(test::LogCapture::get().contains(
        log::Level::Warn,
        "[usage] usage.json 已损坏，无法读取，已移到 " + kept[0].filename().string() + " 保留，计数从头开始"))
        << text;
  }
}

// This thread reads as the files' owner would, though it runs as root: the
// capabilities that pass over permission bits are off while it lives.
class AsOwner {
 public:
  AsOwner() {
    if (::syscall(SYS_capget, &head_, data_) != 0) return;
    __user_cap_data_struct lowered[2] = {data_[0], data_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    lowered_ = ::syscall(SYS_capset, &head_, lowered) == 0;
  }
  ~AsOwner() {
    if (lowered_) (void)::syscall(SYS_capset, &head_, data_);
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2] = {};
  bool lowered_ = false;
};

std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("usage.json.aside-")) kept.push_back(e.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A file the client may not read still holds counts: it is kept aside as a
// damaged one is, and the log says so, instead of being replaced unseen.
TEST_F(UsageFile, AFileTheClientCannotReadIsKeptAsideWithAWarning) {
  const auto t = local_noon(0);
  for (int i = 0; i < 5; ++i) count("tool", "x", t);
  const std::string before = test::read_text(file());
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  test::LogCapture::get().clear();
  {
    AsOwner owner;
    if (platform::UniqueFd probe(::open(file().c_str(), O_RDONLY | O_CLOEXEC)); probe) {
      GTEST_SKIP() << "this process reads a mode-000 file";
    }
    EXPECT_EQ(count("tool", "x", t)["count"], 1);
  }
  const auto kept = set_aside_files(file().parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_text(kept[0]), before);
  EXPECT_TRUE(test::LogCapture::get().contains(
      log::Level::Warn,
      "[usage] usage.json 已损坏，无法读取，已移到 " + kept[0].filename().string() + " 保留，计数从头开始"));
  EXPECT_EQ(stored()["tools"]["tool:x"]["count"], 1);
}

// One file set aside per damage would grow without end: the newest few stay.
TEST_F(UsageFile, OnlyTheNewestFilesSetAsideAreKept) {
  const auto t = local_noon(0);
  fs::create_directories(file().parent_path());
  test::write_text(file().parent_path() / "usage.json.aside-1", "far older");
  test::write_text(file().parent_path() / "usage.json.aside-note", "not one of ours");
  std::vector<std::string> damages;
  for (int i = 0; i < 5; ++i) {
    damages.push_back("damage " + std::to_string(i));
    test::write_text(file(), damages.back());
    EXPECT_EQ(count("tool", "x", t)["count"], 1);
  }
  std::vector<std::string> texts;
  for (const fs::path& p : set_aside_files(file().parent_path())) texts.push_back(test::read_text(p));
  ASSERT_EQ(kUsageKeepSetAside, 3u);
  EXPECT_EQ(texts, (std::vector<std::string>{damages[2], damages[3], damages[4], "not one of ours"}));
}

// Whatever is planted at the counters' folder or file, nothing outside the
// data folder is read or written.
TEST_F(UsageFile, ALinkAtTheFolderOrTheFileLeadsNowhere) {
  const auto t = local_noon(0);
  const fs::path outside = home_.path() / "outside";
  const std::string theirs = json::dump(Json{{"days", {"2026-01-01"}}, {"tools", {{"tool:x", {{"count", 7}}}}}}, 2);
  test::write_text(outside / "usage.json", theirs);
  fs::create_directories(file().parent_path().parent_path());
  fs::create_directory_symlink(outside, file().parent_path());
  test::LogCapture::get().clear();
  auto refused = record_usage(file(), "tool", "x", t);
  ASSERT_FALSE(refused.has_value());
  const std::string refusal = "数据目录 " + file().parent_path().string() + " 无法使用（不是文件夹或是链接，已拒绝）：";
  EXPECT_TRUE(refused.error().starts_with("用量计数失败：" + refusal)) << refused.error();
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Warn, "[data] " + refusal));
  EXPECT_EQ(report()["total"], 0);
  EXPECT_EQ(test::read_text(outside / "usage.json"), theirs);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 1u);

  fs::remove(file().parent_path());
  fs::create_directories(file().parent_path());
  fs::create_symlink(outside / "usage.json", file());
  EXPECT_EQ(report()["total"], 0);
  EXPECT_EQ(count("tool", "x", t)["count"], 1);
  EXPECT_EQ(test::read_text(outside / "usage.json"), theirs);
  EXPECT_FALSE(fs::is_symlink(file()));
}

// A child counts with a seam that kills it between the flushed temporary
// file and its rename.
TEST_F(UsageFile, AWriterKilledBeforeItsRenameLeavesTheOldFileWhole) {
  const auto t = local_noon(0);
  count("tool", "x", t);
  count("tool", "x", t);
  const std::string before = test::read_text(file());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UsageLimits limits;
    limits.before_rename = [] { ::kill(::getpid(), SIGKILL); };
    (void)record_usage(file(), "tool", "x", t, limits);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the seam was never reached";

  EXPECT_EQ(test::read_text(file()), before);
  auto strays = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path())) n += e.path().extension() == ".tmp";
    return n;
  };
  EXPECT_EQ(strays(), 1u);
  // The next count goes on from the old counts and clears the leftover.
  EXPECT_EQ(count("tool", "x", t)["count"], 3);
  EXPECT_EQ(strays(), 0u);
}

TEST_F(UsageFile, CountsFromManyThreadsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  const auto t = local_noon(0);
  const fs::path log = home_.path() / "data" / "usage" / "audit-client.jsonl";
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        (void)record_usage(file(), "tool", "x", t);
        (void)record_usage(file(), "t", std::to_string(i), t);
        // Audit appends share the lock.
        (void)append_audit_record(log, Json{{"action", "a"}, {"target", "b"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  Json doc = stored();
  EXPECT_EQ(doc["tools"]["tool:x"]["count"], kThreads * kEach);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(doc["tools"]["t:" + std::to_string(i)]["count"], kEach);
}

TEST_F(UsageFile, CountsFromSeveralProcessesAllLand) {
  constexpr int kProcesses = 4, kEach = 50;
  const auto t = local_noon(0);
  EXPECT_EQ(test::failures_in_processes(kProcesses,
                                        [&](int) {
                                          for (int i = 0; i < kEach; ++i) {
                                            if (!record_usage(file(), "tool", "x", t)) return false;
                                          }
                                          return true;
                                        }),
            0);
  EXPECT_EQ(stored()["tools"]["tool:x"]["count"], kProcesses * kEach);
}

// Counts the client cannot read for their size are kept, never restarted:
// past the production limit and past a smaller one a test sets, which
// then takes the limit's other path without rewriting 8 MiB at each count.
TEST_F(UsageFile, AFileTooLargeToReadIsNeverReplaced) {
  const auto t = local_noon(0);
  for (int i = 0; i < 5; ++i) count("tool", "x", t);
  const Json counted = stored();
  struct Case {
    std::size_t limit;
    const char* refusal;
  } cases[] = {
      {kUsageMaxFileBytes, "用量文件超过上限（8388608 字节），本次计数未记录"},
      {std::size_t{64} << 10, "用量文件超过上限（65536 字节），本次计数未记录"},
  };
  UsageLimits seams;
  for (const auto& c : cases) {
    seams.max_file_bytes = c.limit;
    Json doc = counted;
    doc["pad"] = std::string(c.limit, 'p');
    seed(doc);
    const std::string before = test::read_text(file());
    auto r = record_usage(file(), "tool", "x", t, seams);
    ASSERT_FALSE(r.has_value()) << c.limit;
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_EQ(test::read_text(file()), before) << c.limit;
  }

  // Just below the limit: the count that would push past it is refused.
  const std::size_t limit = seams.max_file_bytes;
  Json doc = counted;
  doc["pad"] = "";
  const std::size_t room = limit - json::dump(doc, 2).size();
  doc["pad"] = std::string(room - 40, 'p');
  seed(doc);
  const std::string near = test::read_text(file());
  ASSERT_LE(near.size(), limit);
  auto six = record_usage(file(), "tool", "x", t, seams);
  ASSERT_TRUE(six.has_value()) << six.error();
  EXPECT_EQ((*six)["count"], 6);  // no larger than before
  auto past = record_usage(file(), "tool", std::string(200, 'n'), t, seams);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), cases[1].refusal);
  EXPECT_EQ(stored()["tools"]["tool:x"]["count"], 6);
}

TEST_F(UsageFile, KindsAndNamesPastTheirLimitAreRefused) {
  const auto t = local_noon(0);
  EXPECT_TRUE(record_usage(file(), std::string(kUsageMaxNameBytes, 'k'), std::string(kUsageMaxNameBytes, 'n'), t));
  auto name = record_usage(file(), "tool", std::string(kUsageMaxNameBytes + 1, 'n'), t);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), "名称过长（上限 1024 字节）");
  auto kind = record_usage(file(), std::string(kUsageMaxNameBytes + 1, 'k'), "x", t);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error(), "类别过长（上限 1024 字节）");
  EXPECT_EQ(stored()["tools"].size(), 1u);
}

TEST_F(UsageFile, TheReportOrdersByCountThenKey) {
  EXPECT_EQ(report(), (Json{{"active_days", 0},
                            {"days", Json::array()},
                            {"file", file().string()},
                            {"items", Json::array()},
                            {"ok", true},
                            {"total", 0}}));

  const Json b{{"count", 3}, {"name", "y"}};
  const Json a{{"count", 3}, {"name", "x"}};
  const Json top{{"count", 9}};
  const Json bad{{"count", -1}};
  seed(Json{{"days", {"d1", "d2"}}, {"tools", {{"b:y", b}, {"z:z", bad}, {"a:x", a}, {"c:c", "odd"}, {"m:m", top}}}});
  Json r = report();
  EXPECT_EQ(r["items"], (Json{top, a, b, "odd", bad}));
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["active_days"], 2);
  EXPECT_EQ(r["days"], (Json{"d1", "d2"}));

  struct Case {
    const char* text;
    Json days;
    std::size_t active_days;
    std::size_t items;
  } cases[] = {
      {R"({"tools":{"a:b":{"count":1}}})", nullptr, 0, 1},
      {R"({"days":"x","tools":[]})", "x", 0, 0},
      {R"([{"count":1}])", nullptr, 0, 0},
      {"garbage", Json::array(), 0, 0},
  };
  for (const auto& c : cases) {
    test::write_text(file(), c.text);
    r = report();
    EXPECT_EQ(r["days"], c.days) << c.text;
    EXPECT_EQ(r["active_days"], c.active_days) << c.text;
    EXPECT_EQ(r["items"].size(), c.items) << c.text;
    EXPECT_EQ(r["total"], c.items) << c.text;
  }
}

class UsageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::client_command_app({"vt_usage_record", "vt_usage_report"});
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }

  test::TempHome home_;
  test::ScopedEnv root_{"VT_DATA_ROOT", (home_.path() / "data").string()};
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(UsageCommands, CountAndReportThroughThePage) {
  auto text = [](const char* key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `vt_usage_record`: " + reason;
  };
  struct Refused {
    Json args;
    std::string rejection;
  } refused[] = {
      {Json{{"name", "x"}}, text("kind", "command vt_usage_record missing required key kind")},
      {Json{{"kind", "tool"}}, text("name", "command vt_usage_record missing required key name")},
      {Json{{"kind", "tool"}, {"name", 5}}, text("name", "invalid type: integer `5`, expected a string")},
      {Json{{"kind", "tool"}, {"name", " "}}, "名称不能为空"},
  };
  for (const auto& c : refused) {
    auto r = call("vt_usage_record", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), Json(c.rejection));
  }
  EXPECT_FALSE(fs::exists(usage_file_path()));

  for (int n = 1; n <= 2; ++n) {
    auto r = call("vt_usage_record", Json{{"kind", "tool"}, {"name", "x"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (Json{{"count", n}, {"key", "tool:x"}, {"ok", true}}));
  }
  EXPECT_EQ(usage_file_path(), home_.path() / "data" / "usage" / "usage.json");
  auto r = call("vt_usage_report", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["file"], usage_file_path().string());
  EXPECT_EQ((*r)["items"][0]["count"], 2);
  EXPECT_EQ((*r)["active_days"], 1);
}

}  // namespace
}  // namespace vt::records
