// The approval poller against a scripted bridge: each new request becomes
// one dialog and one answer, duplicates and unusable entries are not asked,
// failures are logged, and polling stops with its engine start.
#include "zph_local_host/approval.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::host {
namespace {

using namespace std::chrono_literals;

class ScriptedBridge final : public ApprovalHttp {
 public:
  boost::asio::awaitable<Result<ApprovalReply>> get(std::string url) override {
    std::lock_guard lk(mu_);
    get_urls.push_back(std::move(url));
    if (pending.empty()) co_return fail("connection refused");
    Result<ApprovalReply> r = pending.size() > 1 ? pending.front() : pending.back();
    if (pending.size() > 1) pending.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<ApprovalReply>> post_json(std::string url, std::string body) override {
    std::lock_guard lk(mu_);
    posts.emplace_back(std::move(url), std::move(body));
    co_return answer;
  }
  std::size_t gets() {
    std::lock_guard lk(mu_);
    return get_urls.size();
  }
  std::vector<std::pair<std::string, std::string>> posted() {
    std::lock_guard lk(mu_);
    return posts;
  }

  std::mutex mu_;
  std::deque<Result<ApprovalReply>> pending;  // the last one repeats
  Result<ApprovalReply> answer = ApprovalReply{200, ""};
  std::vector<std::string> get_urls;
  std::vector<std::pair<std::string, std::string>> posts;
};

class RecordingCallbacks final : public HostCallbacks {
 public:
  void log(const std::string& stream, const std::string& line) const override {
    std::lock_guard lk(mu_);
    lines.push_back(stream + " " + line);
  }
  void emit(const std::string&, nlohmann::json, EventTaken taken) const override {
    if (taken) taken();
  }
  void attach_to_job(const platform::Child&) const override {}
  void ask_approval(ApprovalItem item, ApprovalDecision decide) const override {
    std::lock_guard lk(mu_);
    asked.push_back(std::move(item));
    decisions.push_back(std::move(decide));
  }
  std::vector<std::string> logged() const {
    std::lock_guard lk(mu_);
    return lines;
  }
  std::size_t asked_count() const {
    std::lock_guard lk(mu_);
    return asked.size();
  }
  // Answers the n-th dialog as a dialog thread would.
  void answer(std::size_t n, bool allow) const {
    ApprovalDecision d;
    {
      std::lock_guard lk(mu_);
      d = std::move(decisions.at(n));
    }
    d(allow);
  }

  mutable std::mutex mu_;
  mutable std::vector<std::string> lines;
  mutable std::vector<ApprovalItem> asked;
  mutable std::vector<ApprovalDecision> decisions;
};

class ApprovalPollerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::LogCapture::get().clear(); }
  void TearDown() override {
    current_ = false;
    // Let a sleeping poller see its engine gone and end.
    for (int i = 0; i < 3 && clock_.sleepers() > 0; ++i) clock_.advance(kApprovalPollGap);
    rt_.shutdown();
    callbacks_->decisions.clear();  // they hold the poller's state
  }

  void start(platform::ListenerOwner owner = platform::ListenerOwner::Group) {
    owner_ = owner;
    ApprovalPoller p;
    p.callbacks = callbacks_;
    p.http = bridge_;
    p.engine.current = [this] { return current_.load(); };
    p.engine.listener_owner = [this](std::uint16_t port) {
      ports_seen_ = port;
      return owner_.load();
    };
    p.clock = &clock_;
    p.runtime = &rt_;
    start_approval_poller(std::move(p));
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == 1; }, 5s));
  }
  // One gap of time, then waits until the poll has been handled whole.
  void poll(std::size_t expected_gets) {
    clock_.advance(kApprovalPollGap);
    ASSERT_TRUE(test::eventually([&] { return bridge_->gets() == expected_gets && clock_.sleepers() == 1; }, 5s));
  }

  static ApprovalReply reply(long status, std::string body) { return ApprovalReply{status, std::move(body)}; }

  Runtime rt_{1, 1};
  ManualClock clock_;
  std::shared_ptr<ScriptedBridge> bridge_ = std::make_shared<ScriptedBridge>();
  std::shared_ptr<RecordingCallbacks> callbacks_ = std::make_shared<RecordingCallbacks>();
  std::atomic<bool> current_{true};
  std::atomic<platform::ListenerOwner> owner_{platform::ListenerOwner::Group};
  std::atomic<int> ports_seen_{0};
};

TEST_F(ApprovalPollerTest, ADuplicatedRequestIsAskedOnceAndAnsweredOnce) {
  bridge_->pending = {reply(200, R"({"items":[{"id":"a1","kind":"write","tool":"fs","target":"/x","reason":"r"},
                                             {"id":"a1","kind":"write","tool":"fs","target":"/x"}]})")};
  start();
  poll(1);
  EXPECT_EQ(bridge_->get_urls.front(), "http://127.0.0.1:8799/vt-approval/pending");
  EXPECT_EQ(ports_seen_.load(), 8799);
  ASSERT_EQ(callbacks_->asked_count(), 1u);
  EXPECT_EQ(callbacks_->asked[0].reason, "r");
  poll(2);  // still open: not asked again
  EXPECT_EQ(callbacks_->asked_count(), 1u);

  callbacks_->answer(0, true);
  ASSERT_TRUE(test::eventually([&] { return bridge_->posted().size() == 1; }, 5s));
  EXPECT_EQ(bridge_->posted()[0], (std::pair<std::string, std::string>{"http://127.0.0.1:8799/vt-approval/answer",
                                                                       R"({"decision":"allow-once","id":"a1"})"}));
  const auto lines = callbacks_->logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sys [审批] 弹窗：kind=write tool=fs target=/x"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sys [审批] 用户选择：允许 → allow-once"), 1);
}

// A bridge that lists many requests at once gets a few dialogs; the rest
// are refused at once, each with its line, and an answered dialog makes
// room for the next request.
TEST_F(ApprovalPollerTest, DialogsPastTheBoundAreRefusedAtOnce) {
  constexpr std::size_t kListed = 40;
  auto items = [](std::size_t from, std::size_t to, const char* extra) {
    std::string list;
    for (std::size_t i = from; i < to; ++i) {
      list +=
          fmt::format(R"({}{{"id":"p{}","kind":"write","tool":"fs","target":"/t{}"}})", list.empty() ? "" : ",", i, i);
    }
    return reply(200, fmt::format(R"({{"items":[{}{}]}})", list, extra));
  };
  // The second look lists the dialogs still open and one request more.
  bridge_->pending = {items(0, kListed, ""), items(1, kMaxOpenApprovals, R"(,{"id":"next"})")};
  start();
  poll(1);
  ASSERT_EQ(callbacks_->asked_count(), kMaxOpenApprovals);
  const std::size_t refused = kListed - kMaxOpenApprovals;
  ASSERT_TRUE(test::eventually([&] { return bridge_->posted().size() == refused; }, 5s));
  for (const auto& [url, body] : bridge_->posted()) EXPECT_NE(body.find(R"("decision":"deny")"), std::string::npos);
  const auto lines = callbacks_->logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sys [审批] 待确认的审批已达 8 个上限，已自动拒绝：kind=write tool=fs target=/t39（id=p39）"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("已自动拒绝") != std::string::npos; }),
            static_cast<long>(refused));

  callbacks_->answer(0, false);
  ASSERT_TRUE(test::eventually([&] { return bridge_->posted().size() == refused + 1; }, 5s));
  poll(2);
  ASSERT_EQ(callbacks_->asked_count(), kMaxOpenApprovals + 1);
  EXPECT_EQ(callbacks_->asked.back().id, "next");
}

TEST_F(ApprovalPollerTest, UnusableEntriesAndRepliesAreSkippedSilently) {
  bridge_->pending = {reply(200, "<html>502</html>"), reply(200, R"(["not an object"])"),
                      reply(500, R"({"items":[{"kind":"x"},{"id":""},{"id":7},"a2",{"id":"only"}]})")};
  start();
  poll(1);
  poll(2);
  EXPECT_EQ(callbacks_->asked_count(), 0u);
  EXPECT_TRUE(callbacks_->logged().empty());
  poll(3);  // a 500 whose body lists items is read like any reply
  ASSERT_EQ(callbacks_->asked_count(), 1u);
  const ApprovalItem& only = callbacks_->asked[0];
  EXPECT_EQ(only.id, "only");
  EXPECT_EQ(only.kind, "other");
  EXPECT_EQ(only.tool, "?");
  EXPECT_EQ(only.target, "");
  EXPECT_EQ(only.reason, "");
  EXPECT_EQ(callbacks_->logged(), std::vector<std::string>{"sys [审批] 弹窗：kind=other tool=? target="});
}

// What the bridge lists is shown, never acted on: a target or reason that
// would reorder the dialog's line or forge one reaches the dialog and the
// log escaped, while the id goes back to the bridge as it came.
TEST_F(ApprovalPollerTest, WhatARequestShowsIsEscapedAndItsIdKept) {
  bridge_->pending = {reply(200, R"({"items":[{"id":"a\u202E1","kind":"wr\u2066ite","tool":"fs\u200B",)"
                                 R"("target":"/x/invoice\u202Efdp.sh","reason":"r\u2028\u2028说明：只读"}]})")};
  start();
  poll(1);
  ASSERT_EQ(callbacks_->asked_count(), 1u);
  const ApprovalItem& item = callbacks_->asked[0];
  EXPECT_EQ(item.id, "a\u202E1");
  EXPECT_EQ(item.kind, "wr\\u2066ite");
  EXPECT_EQ(item.tool, "fs\\u200B");
  EXPECT_EQ(item.target, "/x/invoice\\u202Efdp.sh");
  EXPECT_EQ(item.reason, "r\\u2028\\u2028说明：只读");
  EXPECT_EQ(
      callbacks_->logged(),
      std::vector<std::string>{"sys [审批] 弹窗：kind=wr\\u2066ite tool=fs\\u200B target=/x/invoice\\u202Efdp.sh"});
}

TEST_F(ApprovalPollerTest, ARefusedAnswerIsLoggedAndTheStillListedRequestAskedAgain) {
  bridge_->pending = {reply(200, R"({"items":[{"id":"a1"}]})")};
  bridge_->answer = reply(404, "gone");
  start();
  poll(1);
  callbacks_->answer(0, false);  // closing the dialog answers no as well
  ASSERT_TRUE(test::eventually([&] { return bridge_->posted().size() == 1; }, 5s));
  EXPECT_EQ(bridge_->posted()[0].second, R"({"decision":"deny","id":"a1"})");
  ASSERT_TRUE(test::eventually(
      [&] {
        auto l = callbacks_->logged();
        return std::find(l.begin(), l.end(), "sys [审批] 回填失败：HTTP 404 Not Found（id=a1）") != l.end();
      },
      5s));
  poll(2);
  EXPECT_EQ(callbacks_->asked_count(), 2u);

  bridge_->answer = fail("Couldn't connect to server");
  callbacks_->answer(1, true);
  ASSERT_TRUE(test::eventually(
      [&] {
        auto l = callbacks_->logged();
        return std::find(l.begin(), l.end(), "sys [审批] 回填失败：Couldn't connect to server（id=a1）") != l.end();
      },
      5s));
}

TEST_F(ApprovalPollerTest, AListenerThatIsNotTheEnginesIsNeverPolledAndWarnedOnce) {
  bridge_->pending = {reply(200, R"({"items":[{"id":"a1"}]})")};
  // Nobody on the port yet (the engine still starting) is no stranger.
  start(platform::ListenerOwner::Nobody);
  for (int i = 0; i < 3; ++i) {
    clock_.advance(kApprovalPollGap);
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == 1; }, 5s));
  }
  EXPECT_EQ(bridge_->gets(), 0u);
  EXPECT_EQ(test::LogCapture::get().count("[审批] 端口 8799 上的监听不属于本次启动的引擎"), 0u);

  owner_ = platform::ListenerOwner::Other;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(kApprovalPollGap);
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == 1; }, 5s));
  }
  EXPECT_EQ(bridge_->gets(), 0u);
  EXPECT_EQ(callbacks_->asked_count(), 0u);
  EXPECT_EQ(test::LogCapture::get().count("[审批] 端口 8799 上的监听不属于本次启动的引擎，跳过轮询"), 1u);
}

TEST_F(ApprovalPollerTest, AnAnswerGoesOnlyToTheEnginesListener) {
  bridge_->pending = {reply(200, R"({"items":[{"id":"a1"}]})")};
  start();
  poll(1);
  ASSERT_EQ(callbacks_->asked_count(), 1u);
  // The port was left, or another process took it, while the dialog was
  // open: the log says which.
  struct Gone {
    platform::ListenerOwner owner;
    const char* logged;
  };
  std::size_t asked = 1;
  for (const Gone& g :
       {Gone{platform::ListenerOwner::Other, "sys [审批] 回填失败：端口 8799 上的监听不属于本次启动的引擎（id=a1）"},
        Gone{platform::ListenerOwner::Nobody, "sys [审批] 回填失败：端口 8799 上已无监听（id=a1）"}}) {
    if (asked > 1) {
      owner_ = platform::ListenerOwner::Group;
      poll(asked);
      ASSERT_EQ(callbacks_->asked_count(), asked);
    }
    owner_ = g.owner;
    callbacks_->answer(asked - 1, true);
    ASSERT_TRUE(test::eventually(
        [&] {
          auto l = callbacks_->logged();
          return std::find(l.begin(), l.end(), g.logged) != l.end();
        },
        5s))
        << g.logged;
    EXPECT_TRUE(bridge_->posted().empty());
    ++asked;
  }

  // The engine's own bridge again: the still listed request is asked anew
  // and its answer posted.
  owner_ = platform::ListenerOwner::Group;
  poll(asked);
  ASSERT_EQ(callbacks_->asked_count(), asked);
  callbacks_->answer(asked - 1, false);
  ASSERT_TRUE(test::eventually([&] { return bridge_->posted().size() == 1; }, 5s));
  EXPECT_EQ(bridge_->posted()[0].second, R"({"decision":"deny","id":"a1"})");
}

TEST_F(ApprovalPollerTest, APendingListPastTheLimitIsDropped) {
  std::string big = R"({"items":[{"id":"a1"}],"pad":")" + std::string(kMaxPendingReplyBytes, 'x') + "\"}";
  bridge_->pending = {reply(200, big)};
  start();
  poll(1);
  EXPECT_EQ(callbacks_->asked_count(), 0u);
}

TEST_F(ApprovalPollerTest, ThePollerEndsWhenTheSlotHoldsAnotherStart) {
  bridge_->pending = {reply(200, R"({"items":[]})")};
  start();
  poll(1);
  current_ = false;
  clock_.advance(kApprovalPollGap);
  ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == 0; }, 5s));
  EXPECT_EQ(bridge_->gets(), 1u);
}

TEST(ApprovalTexts, StatusPhrasesAndTheAnswerBody) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  EXPECT_EQ(approval_answer_body("x\"y", false), R"({"decision":"deny","id":"x\"y"})");
}

}  // namespace
}  // namespace vt::host
