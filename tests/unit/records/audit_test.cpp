// The audit log: chain hashes, the previous-hash search, the tail, the
// verification against generated corruptions, the trim past 6000 lines to
// the newest 5000 records, links planted at the log's names and a writer
// killed while it trims.
#include "src/records/audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/records/audit_chain.hpp"
#include "src/records/audit_file.hpp"
#include "tests/support/audit_lines.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Written out here, not taken from the code: a typo there must show.
constexpr char kMarkerLine[] =
    "{\"ts\":\"\",\"source\":\"client\",\"action\":\"audit_truncated\",\"target\":\"\",\"result\":\"ok\",\"truncated\":"
    "true}\n";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : audit_lines(text)) out.emplace_back(l);
  return out;
}

std::string join(const std::vector<std::string>& lines) { return test::join_lines(lines); }

std::vector<std::string> chain_lines(int count, int first = 0, std::string prev = "genesis") {
  return test::audit_chain_lines(count, first, std::move(prev));
}

std::vector<std::string> stray_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The trim's figures scaled down, in the production proportions (keep 5/6
// of the lines that call for a trim; a trim keeps 4/5 of the bytes that do):
// the same paths at a fraction of the lines and bytes. More records are
// kept than a tail gives, and the bytes span several of the readers'
// blocks.
const AuditLimits kScaled{.keep_records = 1250,
                          .trim_at_lines = 1500,
                          .max_trim_bytes = std::size_t{1} << 20,
                          .trim_at_bytes = std::size_t{5} << 18,
                          .before_trim_rename = {}};

class AuditLog : public ::testing::Test {
 protected:
  fs::path log() const { return audit_log_path(home_.path() / "data"); }
  Json append(const Json& record) {
    auto r = append_audit_record(log(), record, limits_);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
  }
  Json record(int i) { return Json{{"action", "act"}, {"target", "t" + std::to_string(i)}, {"result", "ok"}}; }
  std::vector<std::string> lines() { return split(test::read_text(log())); }
  void write_lines(const std::vector<std::string>& l) { test::write_text(log(), join(l)); }
  Json verify() { return verify_audit_chain(log()); }

  test::TempHome home_;
  AuditLimits limits_;  // production limits unless a test scales them
};

TEST(AuditChain, HashJoinsTheFieldsWithBarsAndNothingEscaped) {
  // sha256("genesis|2024-05-06 07:08:09|grant_denied|/etc/a|b|写入文件")
  EXPECT_EQ(audit_chain_hash("genesis", "2024-05-06 07:08:09", "grant_denied", "/etc/a|b", "写入文件"),
            "7bd61907249fb86946c0f51224096f09b1ffef9e67d2a8326d9a4355aa9cdc91");
  EXPECT_EQ(std::string(kAuditTruncationMarker) + "\n", kMarkerLine);
  EXPECT_EQ(sizeof(kMarkerLine) - 1, 98u);
}

TEST(AuditChain, LinesSplitAtLineFeedsAndDropOneCarriageReturn) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\n", {"", ""}},
      {"a\nb\r", {"a", "b\r"}},  // no line feed follows: the CR stays
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.want) << json::dump(Json(c.text));
}

TEST_F(AuditLog, ThreeAppendsChainFromGenesisAndVerify) {
  EXPECT_FALSE(fs::exists(log().parent_path()));
  Json first = append(Json{{"ts", "2024-05-06 07:08:09"},
                           {"action", "grant_denied"},
                           {"target", "/etc/a|b"},
                           {"result", "写入文件"},
                           {"extra", {{"k", Json::array({1, "二"})}}}});
  EXPECT_EQ(first, (Json{{"hash", "7bd61907249fb86946c0f51224096f09b1ffef9e67d2a8326d9a4355aa9cdc91"},
                         {"ok", true},
                         {"prev_hash", "genesis"}}));
  Json second = append(record(2));
  Json third = append(record(3));
  EXPECT_EQ(second["prev_hash"], first["hash"]);
  EXPECT_EQ(third["prev_hash"], second["hash"]);

  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  // Keys in byte order, compact, non-ASCII as it stands.
  EXPECT_EQ(l[0], R"({"action":"grant_denied","extra":{"k":[1,"二"]},)"
                  R"("hash":"7bd61907249fb86946c0f51224096f09b1ffef9e67d2a8326d9a4355aa9cdc91","prev_hash":"genesis",)"
                  R"("result":"写入文件","source":"client","target":"/etc/a|b","ts":"2024-05-06 07:08:09"})");
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":3,"ok":true,"valid":true})");
}

TEST_F(AuditLog, MissingAndMistypedFieldsTakeTheirDefaults) {
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  struct Case {
    const char* what;
    Json record;
    Json want;  // action, target, result, extra
  } cases[] = {
      {"empty object", Json::object(), Json::array({"unknown", "", "ok", nullptr})},
      {"not an object", Json::array({"action"}), Json::array({"unknown", "", "ok", nullptr})},
      {"mistyped texts", Json{{"action", 5}, {"target", nullptr}, {"result", false}, {"ts", 7}},
       Json::array({"unknown", "", "ok", nullptr})},
      {"empty result kept", Json{{"action", "a"}, {"target", "t"}, {"result", ""}},
       Json::array({"a", "t", "", nullptr})},
      {"extra as given", Json{{"extra", Json::array({1, 2})}}, Json::array({"unknown", "", "ok", Json::array({1, 2})})},
  };
  for (const auto& c : cases) {
    append(c.record);
    Json stored = Json::parse(lines().back());
    EXPECT_EQ(Json::array({stored["action"], stored["target"], stored["result"], stored["extra"]}), c.want) << c.what;
    EXPECT_TRUE(std::regex_match(stored["ts"].get<std::string>(), stamp)) << c.what << ": " << stored["ts"];
    EXPECT_EQ(stored["source"], "client") << c.what;
  }
  EXPECT_EQ(verify()["valid"], true);
}

TEST_F(AuditLog, TextsThatAreNotUtf8AreStoredAsHashed) {
  // A path from the file system may hold any bytes; the stored line must
  // still verify.
  append(Json{{"action", "grant_denied"},
              {"target", std::string("/tmp/a\xff"
                                     "b")}});
  EXPECT_EQ(Json::parse(lines().back())["target"],
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":1,"ok":true,"valid":true})");
}

TEST_F(AuditLog, TheNextRecordChainsToTheLastLineWithATextHash) {
  const auto base = chain_lines(3);
  const std::string last_hash = Json::parse(base.back())["hash"];
  struct Case {
    const char* what;
    std::string tail;  // written after the three records
    std::string want_prev;
  } cases[] = {
      {"garbage", "not json\n", last_hash},
      {"marker", kMarkerLine, last_hash},
      {"not an object", "[1,2]\n", last_hash},
      {"hash not a text",
       R"({"hash":5})"
       "\n",
       last_hash},
      {"not UTF-8", "{\"hash\":\"\xff\"}\n", last_hash},
      {"duplicate keys",
       R"({"hash":"x","hash":"y"})"
       "\n",
       last_hash},
      {"crlf", "\r\n", last_hash},
      {"a stranger's text hash",
       R"({"hash":"abc"})"
       "\n",
       "abc"},
  };
  for (const auto& c : cases) {
    test::write_text(log(), join(base) + c.tail);
    EXPECT_EQ(append(record(9))["prev_hash"], c.want_prev) << c.what;
  }
  struct Lone {
    const char* what;
    std::string text;
  } lone[] = {{"empty file", ""}, {"only garbage", "x\n\xff\xfe\n"}, {"only a marker", kMarkerLine}};
  for (const auto& c : lone) {
    test::write_text(log(), c.text);
    EXPECT_EQ(append(record(9))["prev_hash"], "genesis") << c.what;
  }
}

TEST_F(AuditLog, ALineCutShortDoesNotSwallowTheNextRecord) {
  test::write_text(log(), join(chain_lines(2)) + R"({"action":"half)");
  Json r = append(record(3));
  auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(Json::parse(l[3])["hash"], r["hash"]);
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":3,"ok":true,"valid":true})");
}

TEST_F(AuditLog, VerificationReportsEveryCorruptionFromTheFirstBrokenRecord) {
  const auto good = chain_lines(4);
  auto edit = [](std::string line) {
    auto at = line.find("\"r1\"");
    return line.replace(at, 4, "\"rX\"");
  };
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<Lines(Lines)> change;
    std::vector<int> bad;
    int records;
  } cases[] = {
      {"intact", [](Lines l) { return l; }, {}, 4},
      {"target of line 2 edited",
       [&](Lines l) {
         l[1] = edit(l[1]);
         return l;
       },
       {2, 3, 4},
       4},
      {"line 2 deleted",
       [](Lines l) {
         l.erase(l.begin() + 1);
         return l;
       },
       {2, 3},
       3},
      {"lines 2 and 3 swapped",
       [](Lines l) {
         std::swap(l[1], l[2]);
         return l;
       },
       {2, 3, 4},
       4},
      {"marker inserted before the edit",
       [&](Lines l) {
         l[1] = edit(l[1]);
         l.insert(l.begin() + 1, std::string(kAuditTruncationMarker));
         return l;
       },
       {2, 3, 4, 5},
       5},
      {"marker before an intact middle",
       [](Lines l) {
         l.insert(l.begin() + 2, std::string(kAuditTruncationMarker));
         return l;
       },
       {3, 4, 5},
       5},
      {"leading marker, then a trimmed chain",
       [](Lines l) {
         l[0] = kAuditTruncationMarker;
         return l;
       },
       {},
       3},
      {"leading marker, edit after it",
       [&](Lines l) {
         l[1] = edit(l[1]);
         l.insert(l.begin(), std::string(kAuditTruncationMarker));
         return l;
       },
       {3, 4, 5},
       4},
      {"blank line in the middle",
       [](Lines l) {
         l.insert(l.begin() + 2, "");
         return l;
       },
       {},
       4},
      {"garbage counted in the numbering",
       [&](Lines l) {
         l[2] = l[2].substr(0, 10);
         l.insert(l.begin() + 1, "garbage");
         return l;
       },
       {5},
       3},
      {"a stray byte that is not UTF-8",
       [](Lines l) {
         l[1].insert(l[1].find("r1"), "\xff");
         return l;
       },
       {3, 4},
       3},
      {"duplicate key",
       [](Lines l) {
         l[1].insert(1, R"("target":"r1",)");
         return l;
       },
       {3, 4},
       3},
      {"a value that is not an object",
       [](Lines l) {
         l.insert(l.begin() + 1, "5");
         return l;
       },
       {2, 3, 4, 5},
       5},
      {"hash in capitals",
       [](Lines l) {
         Json j = Json::parse(l[3]);
         std::string h = j["hash"];
         for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         j["hash"] = h;
         l[3] = json::dump(j);
         return l;
       },
       {4},
       4},
      {"CRLF endings",
       [](Lines l) {
         for (auto& x : l) x += "\r";
         return l;
       },
       {},
       4},
  };
  for (const auto& c : cases) {
    write_lines(c.change(good));
    Json want{{"bad_lines", c.bad}, {"lines", c.records}, {"ok", true}, {"valid", c.bad.empty()}};
    EXPECT_EQ(verify(), want) << c.what;
  }
}

TEST_F(AuditLog, OnlyAMissingLogHasTheNote) {
  EXPECT_EQ(json::dump(verify()), R"({"lines":0,"note":"尚无审计记录","ok":true,"valid":true})");
  test::write_text(log(), "");
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":0,"ok":true,"valid":true})");
  // A file that is not UTF-8 as a whole is read line by line.
  test::write_text(log(), "\xff\xfe\n");
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":0,"ok":true,"valid":true})");
  append(record(1));
  EXPECT_EQ(lines().front(), "\xff\xfe");
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":1,"ok":true,"valid":true})");
  EXPECT_EQ(audit_tail(log(), std::nullopt)["count"], 1);
}

TEST_F(AuditLog, ALogThatCannotBeReadFailsClosedAndCannotBeAppendedTo) {
  fs::create_directories(log());  // a folder where the file should be
  Json v = verify();
  EXPECT_EQ(v["valid"], false);
  EXPECT_EQ(v["lines"], 0);
  EXPECT_EQ(v["note"], "审计日志无法读取：" + os_error_text(EISDIR));
  auto r = append_audit_record(log(), record(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写审计失败：" + os_error_text(EISDIR));
  EXPECT_EQ(audit_tail(log(), std::nullopt)["count"], 0);
}

// A link planted at the log's name, its folder's or its lock's leads
// nowhere: the append fails, the readers see an unreadable log, and nothing
// outside the data folder is written, created or read.
TEST_F(AuditLog, ALinkAtTheLogOrItsFolderIsNeverFollowed) {
  const fs::path outside = home_.path() / "outside";
  const std::string victim = join(chain_lines(1));
  struct Case {
    const char* what;
    fs::path link;     // planted here
    fs::path target;   // pointing there
    bool log_visible;  // the readers would meet the link
  } cases[] = {
      {"the log, to a file", log(), outside / "victim", true},
      {"the log, to nothing yet", log(), outside / "absent", true},
      {"the folder", log().parent_path(), outside, true},
      {"the lock", records_lock_path(log().parent_path()), outside / "lock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / "data");
    fs::remove_all(outside);
    fs::create_directories(outside);
    test::write_text(outside / "victim", victim);
    test::write_text(outside / "audit-client.jsonl", victim);
    fs::create_directories(log().parent_path().parent_path());
    if (c.link != log().parent_path()) fs::create_directories(log().parent_path());
    fs::create_symlink(c.target, c.link);

    auto r = append_audit_record(log(), record(1));
    ASSERT_FALSE(r.has_value());
    // A link at the folder is the data folder's refusal; at a name inside it, the write's own.
    EXPECT_EQ(r.error(), c.link == log().parent_path()
                             ? "写审计失败：数据目录 " + c.link.string() + " 无法使用（不是文件夹或是链接，已拒绝）：" +
                                   os_error_text(ELOOP)
                             : "写审计失败：" + os_error_text(ELOOP));
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename().string());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"audit-client.jsonl", "victim"}));
    EXPECT_EQ(test::read_text(outside / "victim"), victim);
    EXPECT_EQ(test::read_text(outside / "audit-client.jsonl"), victim);
    EXPECT_EQ(audit_tail(log(), std::nullopt)["count"], 0);
    if (c.log_visible) {
      Json v = verify();
      EXPECT_EQ(v["valid"], false);
      EXPECT_EQ(v["note"], "审计日志无法读取：" + os_error_text(ELOOP));
    }
  }
}

TEST_F(AuditLog, TailGivesTheNewestParsedLinesUpToTheCount) {
  auto l = chain_lines(1200);
  l.push_back("garbage");
  write_lines(l);
  auto target_at = [](const Json& tail, std::size_t i) { return tail["items"][i]["target"].get<std::string>(); };
  struct Case {
    std::optional<std::uint64_t> n;
    std::size_t count;
  } cases[] = {{std::nullopt, 99}, {0, 0}, {1, 0}, {2, 1}, {1000, 999}, {1001, 999}, {5000, 999}, {UINT64_MAX, 999}};
  for (const auto& c : cases) {
    Json t = audit_tail(log(), c.n);
    EXPECT_EQ(t["count"], c.count) << c.n.value_or(12345);
    EXPECT_EQ(t["items"].size(), c.count);
    EXPECT_EQ(t["file"], log().string());
    EXPECT_EQ(t["ok"], true);
    if (c.count > 1) {
      EXPECT_EQ(target_at(t, 0), "r1199");
      EXPECT_EQ(target_at(t, c.count - 1), "r" + std::to_string(1200 - c.count));
    }
  }
  fs::remove(log());
  EXPECT_EQ(audit_tail(log(), 5),
            (Json{{"count", 0}, {"file", log().string()}, {"items", Json::array()}, {"ok", true}}));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The log grows past 5000 records to 6000 lines; the append that passes
// them cuts it to the marker and the newest 5000, and the next thousand
// appends only append: one rewrite per thousand, not one per append. The
// production figures cut once; the rest runs at the scaled ones.
TEST_F(AuditLog, PastSixThousandLinesTheLogIsCutToTheMarkerAndTheNewest) {
  const int kKeep = static_cast<int>(kScaled.keep_records);
  const int kTrimAt = static_cast<int>(kScaled.trim_at_lines);
  struct Case {
    AuditLimits limits;
    int prefilled;
    int lines_after;
    bool marker;
    int oldest;
    int records;
  } cases[] = {
      {AuditLimits{}, 6000, 5001, true, 1001, 5000},
      {kScaled, kKeep, kKeep + 1, false, 0, kKeep + 1},
      {kScaled, kTrimAt - 1, kTrimAt, false, 0, kTrimAt},
      {kScaled, kTrimAt, kKeep + 1, true, kTrimAt - kKeep + 1, kKeep},
  };
  for (const auto& c : cases) {
    limits_ = c.limits;
    write_lines(chain_lines(c.prefilled));
    append(record(-1));
    auto l = lines();
    ASSERT_EQ(l.size(), static_cast<std::size_t>(c.lines_after)) << c.prefilled;
    EXPECT_EQ(l[0] + "\n" == kMarkerLine, c.marker) << c.prefilled;
    EXPECT_EQ(Json::parse(l[c.marker ? 1 : 0])["target"], "r" + std::to_string(c.oldest)) << c.prefilled;
    Json v = verify();
    EXPECT_EQ(v, (Json{{"bad_lines", Json::array()}, {"lines", c.records}, {"ok", true}, {"valid", true}}))
        << c.prefilled;
  }
  int rewrites = 0;
  Json last;
  for (int i = 0; i < kTrimAt - kKeep; ++i) {
    const ino_t before = inode_of(log());
    last = append(record(i));
    if (inode_of(log()) != before) ++rewrites;
    if (i == kTrimAt - kKeep - 2) {
      EXPECT_EQ(lines().size(), static_cast<std::size_t>(kTrimAt));
    }
  }
  EXPECT_EQ(rewrites, 1);
  auto text = test::read_text(log());
  EXPECT_TRUE(text.starts_with(kMarkerLine));
  auto l = split(text);
  ASSERT_EQ(l.size(), static_cast<std::size_t>(kKeep + 1));
  EXPECT_EQ(Json::parse(l[1])["target"], "r" + std::to_string(2 * (kTrimAt - kKeep) + 1));
  EXPECT_EQ(Json::parse(l.back())["hash"], last["hash"]);
  EXPECT_EQ(verify(), (Json{{"bad_lines", Json::array()}, {"lines", kKeep}, {"ok", true}, {"valid", true}}));
  EXPECT_TRUE(stray_temporaries(log().parent_path()).empty());
}

TEST_F(AuditLog, AppendsFromManyThreadsFormOneChain) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) (void)append_audit_record(log(), record(t * 100 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":200,"ok":true,"valid":true})");
}

// Eight records of 11/64 of the bytes a trim keeps (11 MiB at the
// production figures), each longer than a block the readers read at a time,
// take the log past the size at which it is cut whatever its line count;
// the chain, both trims, the tail and the verification go on regardless.
TEST_F(AuditLog, NoSizeOfTheLogStopsTheChain) {
  limits_ = kScaled;
  const std::size_t kBig = kScaled.max_trim_bytes * 11 / 64;
  ASSERT_GT(kBig, std::size_t{64} << 10);
  auto l = test::audit_chain_lines(8, 0, "genesis", kBig);
  const std::string prev = Json::parse(l.back())["hash"];
  write_lines(l);
  l.clear();
  ASSERT_GT(fs::file_size(log()), kScaled.trim_at_bytes);
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":8,"ok":true,"valid":true})");
  EXPECT_EQ(audit_tail(log(), 2)["count"], 2);

  // Cut by size: the newest records that fit in the bytes a trim keeps.
  Json first = append(record(0));
  EXPECT_EQ(first["prev_hash"], prev);
  EXPECT_LE(fs::file_size(log()), kScaled.max_trim_bytes + sizeof(kMarkerLine));
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":6,"ok":true,"valid":true})");
  EXPECT_EQ(test::read_text(log()).substr(0, sizeof(kMarkerLine) - 1), kMarkerLine);

  // Then as many more as call for a trim: cut by lines, back to the marker
  // and the newest, none of the large ones among them.
  auto rest = chain_lines(static_cast<int>(kScaled.trim_at_lines), 1, first["hash"].get<std::string>());
  std::string text = test::read_text(log()) + join(rest);
  test::write_text(log(), text);
  text.clear();
  Json last = append(record(6000));
  EXPECT_EQ(last["prev_hash"], Json::parse(rest.back())["hash"]);
  EXPECT_LT(fs::file_size(log()), join(rest).size());
  auto after = lines();
  ASSERT_EQ(after.size(), kScaled.keep_records + 1);
  EXPECT_EQ(after[0] + "\n", kMarkerLine);
  EXPECT_EQ(verify(),
            (Json{{"bad_lines", Json::array()}, {"lines", kScaled.keep_records}, {"ok", true}, {"valid", true}}));
  Json tail = audit_tail(log(), 1000);
  EXPECT_EQ(tail["count"], 1000);
  EXPECT_EQ(tail["items"][0]["hash"], last["hash"]);
}

TEST_F(AuditLog, AnOverLongLineIsPassedOverButCounted) {
  auto l = chain_lines(2);
  l.insert(l.begin() + 1, std::string(kAuditMaxLineBytes + 1, 'x'));
  write_lines(l);
  // Line 3 still chains to line 1: only the numbering counts the long line.
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":2,"ok":true,"valid":true})");
  EXPECT_EQ(audit_tail(log(), 3)["count"], 2);
  l.push_back(std::string(kAuditMaxLineBytes + 1, 'y'));
  write_lines(l);
  EXPECT_EQ(append(record(9))["prev_hash"], Json::parse(l[2])["hash"]);
}

// Several processes on one data root: the advisory lock keeps the chain
// and the counts whole.
TEST_F(AuditLog, AppendsFromSeveralProcessesFormOneChain) {
  constexpr int kProcesses = 4, kEach = 50;
  EXPECT_EQ(test::failures_in_processes(kProcesses,
                                        [&](int p) {
                                          for (int i = 0; i < kEach; ++i) {
                                            if (!append_audit_record(log(), record(p * 100 + i))) return false;
                                          }
                                          return true;
                                        }),
            0);
  EXPECT_EQ(json::dump(verify()), R"({"bad_lines":[],"lines":200,"ok":true,"valid":true})");
}

// A child appends past the cap and reports each trim just before its
// rename; the parent kills it there. `stop_at` counts the reports.
class KilledWhileTrimming : public AuditLog {
 protected:
  // Returns after the child was killed at its `stop_at`-th report (or ended).
  void run_child(int appends, int stop_at, bool hold_at_stop) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      int seen = 0;
      AuditLimits limits = limits_;
      limits.before_trim_rename = [&] {
        char b = 'x';
        [[maybe_unused]] auto n = ::write(report[1], &b, 1);
        if (hold_at_stop && ++seen == stop_at) ::pause();
      };
      for (int i = 0; i < appends; ++i) (void)append_audit_record(log(), record(1000 + i), limits);
      ::_exit(0);
    }
    ::close(report[1]);
    int reports = 0;
    while (reports < stop_at) {
      pollfd p{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the child never reached its trim";
      char b;
      if (::read(report[0], &b, 1) != 1) break;  // the child ended early
      ++reports;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    EXPECT_EQ(reports, stop_at);
  }
};

TEST_F(KilledWhileTrimming, BeforeTheRenameTheOldLogStaysWhole) {
  limits_ = kScaled;
  const std::size_t keep = kScaled.keep_records, trim_at = kScaled.trim_at_lines;
  write_lines(chain_lines(static_cast<int>(trim_at)));
  run_child(1, 1, true);
  // The record was appended; the trimmed copy never replaced the log.
  auto l = lines();
  ASSERT_EQ(l.size(), trim_at + 1);
  EXPECT_EQ(Json::parse(l.back())["target"], "t1000");
  EXPECT_EQ(verify(), (Json{{"bad_lines", Json::array()}, {"lines", trim_at + 1}, {"ok", true}, {"valid", true}}));
  EXPECT_EQ(stray_temporaries(log().parent_path()).size(), 1u);

  // The next append trims and clears what the killed writer left.
  append(record(1));
  l = lines();
  ASSERT_EQ(l.size(), keep + 1);
  EXPECT_EQ(l[0] + "\n", kMarkerLine);
  EXPECT_EQ(Json::parse(l[l.size() - 2])["target"], "t1000");
  EXPECT_EQ(verify(), (Json{{"bad_lines", Json::array()}, {"lines", keep}, {"ok", true}, {"valid", true}}));
  EXPECT_TRUE(stray_temporaries(log().parent_path()).empty());
}

TEST_F(KilledWhileTrimming, AtAnyPointOfALoopTheLogVerifies) {
  limits_ = kScaled;
  const int keep = static_cast<int>(kScaled.keep_records), trim_at = static_cast<int>(kScaled.trim_at_lines);
  write_lines(chain_lines(trim_at));
  // Killed right after its second trim's report (its append after the
  // next trim_at - keep), wherever it is by then.
  run_child(trim_at - keep + 100, 2, false);
  auto l = lines();
  ASSERT_TRUE(l.size() >= kScaled.keep_records + 1 && l.size() <= kScaled.trim_at_lines + 1) << l.size();
  Json v = verify();
  EXPECT_EQ(v["bad_lines"], Json::array());
  EXPECT_EQ(v["valid"], true);
  // The child's records are the newest, in order, none lost before the kill.
  std::vector<std::string> targets;
  for (const auto& line : l) {
    Json j = Json::parse(line);
    std::string target = j.value("target", "");
    if (j.contains("hash") && target.starts_with("t")) targets.push_back(target);
  }
  ASSERT_GE(targets.size(), 3u);
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i], "t" + std::to_string(1000 + i));
}

}  // namespace
}  // namespace vt::records
