// The audit commands as a page calls them, through the client's own table:
// argument reading, defaults and the replies over the data root's log.
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "src/client/app_state.hpp"
#include "src/records/audit.hpp"
#include "tests/support/audit_lines.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

using json::Json;

class AuditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::client_command_app({"vt_audit_append", "vt_audit_tail", "vt_audit_verify", "vt_export_diagnostics"});
    ASSERT_TRUE(test::wait_main_window(*app_));
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args) {
    return app_->backend().page_invoke("main", cmd, std::move(args));
  }
  Json ok(const std::string& cmd, Json args) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.has_value()) << cmd << ": " << r.error();
    return r.value_or(Json());
  }

  test::TempHome home_;
  test::ScopedEnv root_{"VT_DATA_ROOT", (home_.path() / "data").string()};
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(AuditCommands, AppendsGoToTheDataRootAndVerify) {
  EXPECT_EQ(ok("vt_audit_verify", Json::object()),
            Json::parse(R"({"lines":0,"note":"尚无审计记录","ok":true,"valid":true})"));
  struct Case {
    Json args;
    const char* stored_result;
  } cases[] = {
      {Json{{"action", "a"}, {"target", "t"}}, "ok"},
      {Json{{"action", "a"}, {"target", "t"}, {"result", nullptr}}, "ok"},
      {Json{{"action", "a"}, {"target", "t|u"}, {"result", ""}}, ""},
  };
  std::string prev = "genesis";
  for (const auto& c : cases) {
    Json r = ok("vt_audit_append", c.args);
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["prev_hash"], prev);
    EXPECT_EQ(r.size(), 3u) << r;
    prev = r["hash"].get<std::string>();
    Json newest = ok("vt_audit_tail", Json{{"n", 1}})["items"][0];
    EXPECT_EQ(newest["result"], c.stored_result) << c.args;
    EXPECT_EQ(newest["target"], c.args["target"]);
    EXPECT_EQ(newest["extra"], nullptr);
  }
  EXPECT_EQ(json::dump(ok("vt_audit_verify", Json::object())), R"({"bad_lines":[],"lines":3,"ok":true,"valid":true})");
  Json tail = ok("vt_audit_tail", Json::object());
  EXPECT_EQ(tail["count"], 3);
  EXPECT_EQ(tail["file"], audit_log_path().string());
  EXPECT_EQ(tail["items"][0]["hash"], prev);
}

TEST_F(AuditCommands, ArgumentsAreReadInOrderWithTheShellsTexts) {
  auto text = [](const char* key, const char* cmd, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + reason;
  };
  struct Case {
    const char* cmd;
    Json args;
    std::string rejection;
  } cases[] = {
      {"vt_audit_append", Json::object(),
       text("action", "vt_audit_append", "command vt_audit_append missing required key action")},
      {"vt_audit_append", Json{{"target", 1}},
       text("action", "vt_audit_append", "command vt_audit_append missing required key action")},
      {"vt_audit_append", Json{{"action", "a"}},
       text("target", "vt_audit_append", "command vt_audit_append missing required key target")},
      {"vt_audit_append", Json{{"action", "a"}, {"target", nullptr}},
       text("target", "vt_audit_append", "invalid type: null, expected a string")},
      {"vt_audit_append", Json{{"action", "a"}, {"target", "t"}, {"result", 1}},
       text("result", "vt_audit_append", "invalid type: integer `1`, expected a string")},
      {"vt_audit_tail", Json{{"n", -1}}, text("n", "vt_audit_tail", "invalid value: integer `-1`, expected u64")},
      {"vt_audit_tail", Json{{"n", 2.5}},
       text("n", "vt_audit_tail", "invalid type: floating point `2.5`, expected u64")},
      {"vt_audit_tail", Json::binary({1}),
       text("n", "vt_audit_tail",
            "command vt_audit_tail expected a value for key n but the IPC call used a bytes payload")},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args;
    EXPECT_EQ(r.error(), Json(c.rejection));
  }
  // None of them wrote anything.
  EXPECT_FALSE(std::filesystem::exists(audit_log_path()));

  for (Json args : {Json::object(), Json{{"n", nullptr}}, Json{{"n", 0}}}) {
    EXPECT_EQ(ok("vt_audit_tail", args)["count"], 0) << args;
  }
  // A command without arguments runs on a bytes payload.
  EXPECT_EQ(ok("vt_audit_verify", Json::binary({1}))["note"], "尚无审计记录");
}

// A page that appends to a full log, even while another writer holds the
// records, leaves the window serving: the append waits off the main thread.
// Then it cuts the log past 6000 lines, as every writer does.
TEST_F(AuditCommands, APageAppendingToAFullLogLeavesTheWindowServing) {
  std::filesystem::create_directories(audit_log_path().parent_path());
  test::write_text(audit_log_path(), test::join_lines(test::audit_chain_lines(6000)));
  const Json args{{"action", "page"}, {"target", std::string(kAuditMaxTargetBytes, 't')}};
  std::unique_lock held(records_lock());
  std::atomic<bool> asking = false;
  auto append = std::async(std::launch::async, [&] {
    asking = true;
    return call("vt_audit_append", args);
  });
  ASSERT_TRUE(test::eventually([&] { return asking.load(); }));
  // Round trips to the window after the append was handed to it; a call
  // left waiting ends once the records are let go.
  std::vector<std::future<std::expected<Json, Json>>> tails;
  bool served = true;
  for (int i = 0; i < 20 && served; ++i) {
    tails.push_back(std::async(std::launch::async, [&] { return call("vt_audit_tail", Json{{"n", 1}}); }));
    served = tails.back().wait_for(test::kWait) == std::future_status::ready;
  }
  held.unlock();
  EXPECT_TRUE(served) << "the append held the window";
  auto r = append.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string text = test::read_text(audit_log_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5001);
  EXPECT_EQ(ok("vt_audit_tail", Json{{"n", 1}})["items"][0]["hash"], (*r)["hash"]);
  EXPECT_EQ(json::dump(ok("vt_audit_verify", Json::object())),
            R"({"bad_lines":[],"lines":5000,"ok":true,"valid":true})");
}

// Every thread of the process's blocking pool taken until `release`.
class PoolHeld {
 public:
  explicit PoolHeld(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) Runtime::global().spawn(hold(state_));
    EXPECT_TRUE(test::eventually([&] { return state_->entered.load() == threads; }));
  }
  ~PoolHeld() { release(); }
  void release() {
    std::lock_guard lk(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::atomic<std::size_t> entered{0};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  static boost::asio::awaitable<void> hold(std::shared_ptr<State> s) {
    std::function<void()> job = [s] {
      ++s->entered;
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->released; });
    };
    co_await Runtime::global().run_blocking(std::move(job));
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process's blocking pool.
constexpr std::size_t kGlobalBlockingThreads = 8;

// Reading the whole log (its verification, and the diagnostics package that
// holds one) leaves the window serving: each waits for the blocking pool,
// held here, while the page's other calls are answered.
TEST_F(AuditCommands, VerifyAndExportReadTheLogOffTheWindowsThread) {
  std::filesystem::create_directories(audit_log_path().parent_path());
  test::write_text(audit_log_path(), test::join_lines(test::audit_chain_lines(50)));
  struct Case {
    const char* command;
    Json args;
  } cases[] = {{"vt_audit_verify", Json::object()}, {"vt_export_diagnostics", Json{{"days", 1}}}};
  for (const auto& c : cases) {
    PoolHeld held(kGlobalBlockingThreads);
    auto answer = std::async(std::launch::async, [&] { return call(c.command, c.args); });
    // Round trips to the window: a body run there would have answered by the last.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("vt_audit_tail", Json{{"n", 1}}).has_value()) << c.command;
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.command << " held the window";
    held.release();
    ASSERT_EQ(answer.wait_for(test::kWait), std::future_status::ready) << c.command;
    auto r = answer.get();
    EXPECT_TRUE(r.has_value()) << c.command << ": " << r.error();
  }
  EXPECT_EQ(ok("vt_audit_verify", Json::object())["lines"], 50);
}

TEST_F(AuditCommands, AnAppendThatCannotWriteRejectsWithTheSystemText) {
  std::filesystem::create_directories(audit_log_path());
  auto r = call("vt_audit_append", Json{{"action", "a"}, {"target", "t"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("写审计失败：" + os_error_text(EISDIR)));
}

TEST_F(AuditCommands, FieldsPastTheirLimitsAreRefusedByName) {
  struct Case {
    const char* field;
    std::size_t limit;
  } cases[] = {{"action", kAuditMaxActionBytes}, {"target", kAuditMaxTargetBytes}, {"result", kAuditMaxResultBytes}};
  for (const auto& c : cases) {
    Json at{{"action", "a"}, {"target", "t"}, {"result", "ok"}};
    at[c.field] = std::string(c.limit, 'x');
    EXPECT_TRUE(call("vt_audit_append", at).has_value()) << c.field;
    Json past = at;
    past[c.field] = std::string(c.limit + 1, 'x');
    auto r = call("vt_audit_append", past);
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(r.error(), Json(fmt::format("审计记录的 {} 超过上限（{} 字节）", c.field, c.limit)));
  }
  // Only the three at their limits were written.
  EXPECT_EQ(json::dump(ok("vt_audit_verify", Json::object())), R"({"bad_lines":[],"lines":3,"ok":true,"valid":true})");
}

}  // namespace
}  // namespace vt::records
