// The request flow and the native-ask watcher against a scripted host
// environment: questions, verdicts, audit records, the time limit on an
// injected clock, cancellation, and waits that hold no thread.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "grant_test_support.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Dialog;
using Reply = std::future<Result<std::string>>;

std::string denied(const std::string& abs, const std::string& label) {
  return "用户未授权访问 " + abs + "（已明确【拒绝】该位置的" + label +
         "）。请立即停止本次操作并询问用户，不要换路径或方式继续重试——再次尝试将被直接拒绝。";
}
const std::string kBlocked =
    "用户已在本会话选择【全部拒绝】越界访问。请立即停止本次操作并询问用户，本会话内所有越界请求都不会再弹窗询问。";

// The flow's verdict as the target it lets through.
asio::awaitable<Result<std::string>> target_of(asio::awaitable<Result<GrantPass>> flow) {
  Result<GrantPass> pass = co_await std::move(flow);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  co_return std::move(pass->target);
}

class GrantFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = top_ + "/home";
    ws_ = home_ + "/ws";
    app_ = home_ + "/veltrano";
    out_ = top_ + "/outside";
    for (const auto& d : {ws_ + "/sub", app_ + "/other", out_ + "/sub", top_ + "/protected"}) fs::create_directories(d);
    std::ofstream(out_ + "/real.txt") << "x";
    fs::create_directory_symlink(out_, app_ + "/leak");
    env_ = std::make_shared<test::FakeHostEnv>(home_);
    env_->refuse_root(top_ + "/protected");
  }
  void TearDown() override { stop_watcher(); }

  Reply request(std::string target, GrantOp op, std::vector<std::string> extra = {}) {
    return asio::co_spawn(
        rt_.executor(),
        target_of(request_grant(store_, env_, GrantRequest{ws_, std::move(target), std::move(extra), op})),
        asio::use_future);
  }
  static Result<std::string> get(Reply& r) {
    if (r.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return fail("no reply");
    }
    return r.get();
  }
  void wait_queued(std::size_t n) {
    ASSERT_TRUE(vt::test::eventually([&] { return store_.grant_queue_len() == n; }, 30s)) << store_.grant_queue_len();
  }

  void start_watcher() {
    watcher_ = asio::co_spawn(watch_strand_, native_ask_loop(store_, env_, tick_clock_),
                              asio::bind_cancellation_slot(watch_cancel_.slot(), asio::use_future));
  }
  void stop_watcher() {
    if (!watcher_.valid()) return;
    asio::post(watch_strand_, [this] { watch_cancel_.emit(asio::cancellation_type::all); });
    ASSERT_EQ(watcher_.wait_for(60s), std::future_status::ready);
    watcher_.get();
  }
  // One turn of the watcher: it wakes, looks at the queue, and sleeps again.
  void tick() {
    ASSERT_TRUE(vt::test::eventually([&] { return tick_clock_.sleepers() == 1; }, 30s));
    tick_clock_.advance(kNativeAskTick);
    ASSERT_TRUE(vt::test::eventually([&] { return tick_clock_.sleepers() == 1; }, 30s));
  }
  std::vector<std::string> actions_since(std::size_t from) const {
    auto all = env_->actions();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  ManualClock grant_clock_;
  ManualClock tick_clock_;
  GrantStore store_{grant_clock_};
  test::TempTree tree_{"vt-grant-flow"};
  const std::string top_ = tree_.path();
  std::string home_, ws_, app_, out_;
  std::shared_ptr<test::FakeHostEnv> env_;
  // One worker and one pool thread: a wait that held either would stall the rest.
  Runtime rt_{1, 1};
  asio::strand<asio::io_context::executor_type> watch_strand_{asio::make_strand(rt_.executor())};
  asio::cancellation_signal watch_cancel_;
  std::future<void> watcher_;
};

TEST_F(GrantFlow, NativeDialogAnswersEveryQuestionAnew) {
  struct Case {
    Dialog dialog;
    bool allowed;
  };
  const Case cases[] = {{Dialog::Allow, true}, {Dialog::Deny, false}, {Dialog::Close, false}};
  start_watcher();
  const std::string target = out_ + "/real.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialog));
    env_->set_dialog(c.dialog);
    const std::size_t audits = env_->actions().size();
    const std::size_t shown = env_->shown().size();
    // Nothing is remembered from one answer to the next: each is asked.
    for (int round = 0; round < 2; ++round) {
      auto r = request(target, GrantOp::Read);
      wait_queued(1);
      tick();
      if (c.allowed) {
        EXPECT_EQ(get(r), target);
      } else {
        EXPECT_EQ(get(r), Result<std::string>(fail(denied(target, "读取文件"))));
      }
    }
    const std::string outcome = c.allowed ? "grant_allowed_once" : "grant_denied";
    EXPECT_EQ(actions_since(audits),
              (std::vector<std::string>{"native_ask_shown", outcome, "native_ask_shown", outcome}));
    EXPECT_EQ(env_->shown().size() - shown, 2u);
    EXPECT_EQ(store_.grant_queue_len(), 0u);
  }
  EXPECT_EQ(env_->audits().front(),
            nlohmann::json({{"action", "native_ask_shown"}, {"target", target}, {"result", "读取文件"}}));
}

TEST_F(GrantFlow, WatcherShowsTheOldestQuestionOnceWhileItsDialogIsOpen) {
  env_->set_dialog(Dialog::Hold);
  start_watcher();
  auto older = request(out_ + "/real.txt", GrantOp::Read);
  wait_queued(1);
  auto newer = request(out_ + "/sub", GrantOp::List);
  wait_queued(2);
  tick();
  tick();
  ASSERT_EQ(env_->shown().size(), 1u);
  EXPECT_EQ(env_->shown()[0].path, out_ + "/real.txt");

  env_->answer_held(0, true);
  EXPECT_EQ(get(older), out_ + "/real.txt");
  tick();
  ASSERT_EQ(env_->shown().size(), 2u);
  EXPECT_EQ(env_->shown()[1].path, out_ + "/sub");
  EXPECT_NE(env_->shown()[1].id, env_->shown()[0].id);
  env_->answer_held(1, false);
  EXPECT_EQ(get(newer), Result<std::string>(fail(denied(out_ + "/sub", "列出目录内容"))));
}

TEST_F(GrantFlow, QuestionDescribesTheTarget) {
  auto& logs = vt::test::LogCapture::get();
  struct Case {
    std::string target;
    GrantOp op;
    std::string root, kind;  // kind by its name in the view
    bool exists, is_dir;
  };
  const Case cases[] = {
      {out_ + "/real.txt", GrantOp::Write, out_, "rewrite", true, false},
      {out_ + "/new.txt", GrantOp::Write, out_, "other", false, false},
      {out_ + "/real.txt", GrantOp::Delete, out_, "delete", true, false},
      {out_ + "/sub", GrantOp::List, out_ + "/sub", "other", true, true},
      {out_ + "/sub", GrantOp::Exec, out_ + "/sub", "other", true, true},
      {"\\" + out_.substr(1) + "\\sub\\new.txt", GrantOp::Write, out_ + "/sub", "other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    logs.clear();
    auto r = request(c.target, c.op);
    wait_queued(1);
    auto view = store_.peek_pending_grant();
    ASSERT_TRUE(view.has_value());
    const std::string abs = platform::absolute_path_text(c.target).value_or("");
    EXPECT_EQ(view->path, abs);
    EXPECT_EQ(view->root, c.root);
    EXPECT_EQ(view->op, c.op);
    EXPECT_EQ(kind_name(view->kind), c.kind);
    EXPECT_EQ(view->exists, c.exists);
    EXPECT_EQ(view->is_dir, c.is_dir);
    EXPECT_EQ(view->summary, grant_prompt_text(c.op, c.exists));
    EXPECT_EQ(view->session_note, session_note_text(c.op, c.root));
    // The line follows the queueing; wait for it rather than race the asking task.
    const std::string line = "[grant] 请求用户授权（" + std::string(op_name(view->op)) + "）：" + abs + " → 授权根 " +
                             c.root + "（队列第 1 条）";
    EXPECT_TRUE(vt::test::eventually([&] { return logs.contains(log::Level::Warn, line); }, 30s));
    ASSERT_TRUE(store_.answer_grant(view->id, GrantVerdict::Deny).has_value());
    EXPECT_EQ(get(r), Result<std::string>(fail(denied(abs, std::string(op_label(c.op))))));
  }
}

// A folder offered whole as a workspace says what it grants in its
// summary: no session note that would take it back two lines lower.
TEST_F(GrantFlow, AFolderQuestionCarriesNoSessionNote) {
  GrantRequest req{ws_, out_ + "/sub", {}, GrantOp::Write};
  req.subject = GrantSubject::Folder;
  Reply r = asio::co_spawn(rt_.executor(), target_of(request_grant(store_, env_, std::move(req))), asio::use_future);
  wait_queued(1);
  auto view = store_.peek_pending_grant();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->kind, GrantKind::Folder);
  EXPECT_EQ(view->session_note, "");
  ASSERT_TRUE(store_.answer_grant(view->id, GrantVerdict::Deny).has_value());
  EXPECT_FALSE(get(r).has_value());
}

TEST_F(GrantFlow, QuestionsThatCannotBePut) {
  const std::string protected_file = top_ + "/protected/f.txt";
  const std::pair<std::string, std::string> cases[] = {
      {out_ + "/sub",
       "目标 " + out_ +
           "/sub 是一个目录，无法作为文件写入。请改用文件路径（含文件名与扩展名），或先列出该目录内容再决定。"},
      {"/notes.txt", "无法确定可授权的目录（/notes.txt 位于盘根）—— 请指定其下的具体文件夹"},
      {protected_file, "该位置不可授权：" + top_ + "/protected（受保护目录）"},
      {"../../x.txt", "路径超出工作区范围: ../../x.txt"},
      // A control character is no place at all, in or out of the workspace.
      {out_ + "/a\x01.txt", "路径无效: 含控制字符（如换行、NUL），不能用作文件名: " + out_ + "/a\\u0001.txt"},
      {"a\nb.txt", "路径无效: 含控制字符（如换行、NUL），不能用作文件名: a\\u000Ab.txt"},
      {std::string("a\0b.txt", 7), "路径无效: 含控制字符（如换行、NUL），不能用作文件名: a\\u0000b.txt"},
  };
  for (const auto& [target, text] : cases) {
    SCOPED_TRACE(target);
    auto r = request(target, GrantOp::Write);
    EXPECT_EQ(get(r), Result<std::string>(fail(text)));
  }
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_TRUE(env_->actions().empty());
}

TEST_F(GrantFlow, PageAnswersAndASessionGrantCoversTheSameBit) {
  env_->set_switches({.ask = true, .throttle = false});
  start_watcher();
  auto early = request(out_ + "/real.txt", GrantOp::Read);
  EXPECT_EQ(get(early),
            Result<std::string>(fail("无法请求授权：客户端界面尚未就绪。请打开客户端后重试：" + out_ + "/real.txt")));
  auto inside = request("sub/a.txt", GrantOp::Write);
  EXPECT_EQ(get(inside), ws_ + "/sub/a.txt");

  store_.set_grant_ui_ready();
  auto first = request(out_ + "/real.txt", GrantOp::Read);
  wait_queued(1);
  tick();  // the watcher stays quiet while the page answers
  auto view = store_.peek_pending_grant();
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(store_.answer_grant(view->id, GrantVerdict::AllowSession).has_value());
  EXPECT_EQ(get(first), out_ + "/real.txt");

  // Read and list share a bit: no question for the listing.
  auto listing = request(out_ + "/sub", GrantOp::List);
  EXPECT_EQ(get(listing), out_ + "/sub");
  // A write is another bit: asked again.
  auto write = request(out_ + "/new.txt", GrantOp::Write);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::Deny).has_value());
  EXPECT_EQ(get(write), Result<std::string>(fail(denied(out_ + "/new.txt", "写入文件"))));

  EXPECT_TRUE(env_->shown().empty());
  EXPECT_EQ(env_->actions(), (std::vector<std::string>{"grant_allowed_session", "grant_denied"}));
  auto grants = store_.list_session_grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["path"], out_);
  EXPECT_EQ(grants[0]["ops"], 1);
}

TEST_F(GrantFlow, DenyAllRefusesEverythingAfterIt) {
  auto r = request(out_ + "/x.txt", GrantOp::Write);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::DenyAll).has_value());
  EXPECT_EQ(
      get(r),
      Result<std::string>(fail(
          "用户已选择【本会话内全部拒绝】越界访问。请立即停止所有相关操作并询问用户，本会话内不会再弹任何授权窗。")));
  EXPECT_TRUE(store_.deny_all());

  auto in_workspace = request("sub/a.txt", GrantOp::Write);
  EXPECT_EQ(get(in_workspace), Result<std::string>(fail(kBlocked)));
  EXPECT_EQ(env_->audits().back()["target"], "sub/a.txt");
  EXPECT_EQ(store_.clear_session_grants(), 0u);
  auto absolute_read = request(ws_ + "/sub", GrantOp::List);
  EXPECT_EQ(get(absolute_read), Result<std::string>(fail(kBlocked)));

  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_EQ(env_->actions(),
            (std::vector<std::string>{"grant_deny_all", "grant_blocked_by_deny_all", "grant_blocked_by_deny_all"}));
}

TEST_F(GrantFlow, AppFolderPassIsJudgedWhereTheTargetLeads) {
  struct Case {
    std::string target;
    GrantOp op;
    std::string passes_as;  // empty: asked
  };
  const Case cases[] = {
      {app_ + "/other/f.txt", GrantOp::Write, app_ + "/other/f.txt"},
      {app_ + "/other", GrantOp::List, app_ + "/other"},
      {app_ + "/../secret.txt", GrantOp::Write, ""},
      {app_ + "/leak/f.txt", GrantOp::Write, ""},
      {app_ + "/other/f.txt", GrantOp::Delete, ""},
      {app_, GrantOp::List, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t audits = env_->actions().size();
    auto r = request(c.target, c.op);
    if (!c.passes_as.empty()) {
      EXPECT_EQ(get(r), c.passes_as);
      EXPECT_EQ(actions_since(audits), std::vector<std::string>{"vt_root_allowed"});
      continue;
    }
    wait_queued(1);
    EXPECT_EQ(store_.peek_pending_grant()->path, c.target);
    ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::Deny).has_value());
    EXPECT_FALSE(get(r).has_value());
    EXPECT_EQ(actions_since(audits), std::vector<std::string>{"grant_denied"});
  }
}

// Coverage by an extra root or a session grant is judged where the target
// leads, never on its text: a ".." or a link that leads out is asked, and
// no grant is made for where it leads.
TEST_F(GrantFlow, CoverageIsJudgedWhereTheTargetLeads) {
  const std::string extra = home_ + "/extra";
  const std::string secret = home_ + "/secret";
  fs::create_directories(extra + "/sub");
  fs::create_directories(secret + "/sub");
  std::ofstream(secret + "/real.txt") << "x";
  fs::create_directory_symlink(secret, extra + "/link");
  fs::create_symlink(secret + "/new.txt", extra + "/dangle");

  struct Case {
    std::string target;
    std::string passes_as;  // empty: asked
  };
  const Case cases[] = {
      {extra + "/../secret/x.txt", ""},          // ".." in the missing tail
      {extra + "/link/x.txt", ""},               // a link in the existing part
      {extra + "/link/sub/../x.txt", ""},        // a link in the middle, then ".."
      {extra + "/link/../../secret/x.txt", ""},  // the same, climbing out on the text
      {extra + "/dangle", ""},                   // a dangling link out
      {secret + "/real.txt", ""},                // an existing file outside
      {extra + "/new.txt", extra + "/new.txt"},  // a real new file under the root
      {extra + "/sub/../new2.txt", extra + "/new2.txt"},
      {extra + "/link/../new3.txt", extra + "/new3.txt"},  // ".." is taken on the text, before any link
  };
  enum class Cover { ExtraRoot, SessionGrant };
  for (Cover cover : {Cover::ExtraRoot, Cover::SessionGrant}) {
    std::vector<std::string> roots;
    if (cover == Cover::ExtraRoot) {
      roots.push_back(extra);
    } else {
      store_.merge_session_grant(extra, GrantOp::Write);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cover == Cover::ExtraRoot ? "extra root: " : "session grant: ") + c.target);
      const std::size_t audits = env_->actions().size();
      auto r = request(c.target, GrantOp::Write, roots);
      if (!c.passes_as.empty()) {
        EXPECT_EQ(get(r), c.passes_as);
        EXPECT_TRUE(actions_since(audits).empty());
        continue;
      }
      wait_queued(1);
      auto view = store_.peek_pending_grant();
      ASSERT_TRUE(view.has_value()) << "not asked";
      EXPECT_EQ(view->path, c.target);
      ASSERT_TRUE(store_.answer_grant(view->id, GrantVerdict::Deny).has_value());
      EXPECT_EQ(get(r), Result<std::string>(fail(denied(c.target, "写入文件"))));
      EXPECT_EQ(actions_since(audits), std::vector<std::string>{"grant_denied"});
    }
    // Nothing was granted for the folder the links lead to.
    const auto grants = store_.list_session_grants();
    ASSERT_EQ(grants.size(), cover == Cover::SessionGrant ? 1u : 0u);
    if (cover == Cover::SessionGrant) {
      EXPECT_EQ(grants[0]["path"], extra);
    }
    EXPECT_EQ(store_.clear_session_grants(), grants.size());
  }
}

// An allow-once holds for the folder the question named: a folder swapped
// for a link while the question is open sends the write nowhere.
TEST_F(GrantFlow, AllowOnceIsResolvedAgainAfterTheVerdict) {
  const std::string elsewhere = top_ + "/elsewhere";
  fs::create_directories(elsewhere);
  const std::string target = out_ + "/sub/new.txt";
  auto r = request(target, GrantOp::Write);
  wait_queued(1);
  EXPECT_EQ(store_.peek_pending_grant()->root, out_ + "/sub");
  fs::rename(out_ + "/sub", out_ + "/sub.old");
  fs::create_directory_symlink(elsewhere, out_ + "/sub");
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::AllowOnce).has_value());
  EXPECT_EQ(get(r), Result<std::string>(fail("路径超出工作区范围: " + target)));

  // Left alone, the same answer lets the write through.
  fs::remove(out_ + "/sub");
  fs::rename(out_ + "/sub.old", out_ + "/sub");
  auto again = request(target, GrantOp::Write);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::AllowOnce).has_value());
  EXPECT_EQ(get(again), target);
}

// Each way through names its basis: the folder the act is to work beneath,
// the one the flow let the target through on.
TEST_F(GrantFlow, EveryVerdictNamesTheFolderItLetTheTargetThroughOn) {
  auto verdict = [&](std::string target, GrantOp op) {
    return asio::co_spawn(rt_.executor(), request_grant(store_, env_, GrantRequest{ws_, std::move(target), {}, op}),
                          asio::use_future);
  };
  auto passed = [](auto& f) -> Result<GrantPass> {
    if (f.wait_for(60s) != std::future_status::ready) return fail("no reply");
    return f.get();
  };
  auto expect_pass = [](const Result<GrantPass>& r, const std::string& target, const std::string& folder,
                        GrantBasis basis) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, target);
    EXPECT_EQ(r->folder, folder);
    EXPECT_EQ(r->basis, basis);
  };
  auto inside = verdict("sub/a.txt", GrantOp::Write);
  expect_pass(passed(inside), ws_ + "/sub/a.txt", ws_, GrantBasis::Root);
  auto app = verdict(app_ + "/other/f.txt", GrantOp::Write);
  expect_pass(passed(app), app_ + "/other/f.txt", app_, GrantBasis::AppFolder);

  auto once = verdict(out_ + "/sub/new.txt", GrantOp::Write);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::AllowOnce).has_value());
  expect_pass(passed(once), out_ + "/sub/new.txt", out_ + "/sub", GrantBasis::AllowedOnce);

  auto session = verdict(out_ + "/real.txt", GrantOp::Read);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::AllowSession).has_value());
  expect_pass(passed(session), out_ + "/real.txt", out_, GrantBasis::SessionGrant);
  auto covered = verdict(out_ + "/sub", GrantOp::List);
  expect_pass(passed(covered), out_ + "/sub", out_, GrantBasis::SessionGrant);
}

// The throttle remembers the folder, not the spelling of the path.
TEST_F(GrantFlow, ThrottleKeysOnTheNormalisedPath) {
  env_->set_switches({.ask = false, .throttle = true});
  auto first = request(out_ + "/new.txt", GrantOp::Write);
  wait_queued(1);
  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::Deny).has_value());
  EXPECT_FALSE(get(first).has_value());

  std::string doubled;
  for (char c : out_) doubled += c == '/' ? std::string("//") : std::string(1, c);
  for (const std::string& spelling : {out_ + "/./new.txt", doubled + "//new.txt", out_ + "/sub/../other.txt"}) {
    SCOPED_TRACE(spelling);
    auto r = request(spelling, GrantOp::Write);
    EXPECT_EQ(get(r),
              Result<std::string>(fail("用户已在 300 秒内拒绝过对该目录的【写入文件】，不再重复询问（" + spelling +
                                       "）。请立即停止本次操作并询问用户，不要换路径或方式继续重试。")));
  }
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_EQ(env_->actions(),
            (std::vector<std::string>{"grant_denied", "grant_throttled", "grant_throttled", "grant_throttled"}));
}

TEST_F(GrantFlow, UnansweredQuestionTimesOutOnTheInjectedClock) {
  env_->set_switches({.ask = false, .throttle = true});
  env_->set_dialog(Dialog::Hold);
  start_watcher();
  const std::string target = out_ + "/real.txt";
  auto r = request(target, GrantOp::Read);
  wait_queued(1);
  tick();
  ASSERT_EQ(env_->shown().size(), 1u);
  const std::string id = env_->shown()[0].id;
  ASSERT_TRUE(vt::test::eventually([&] { return grant_clock_.sleepers() == 1; }, 30s));

  grant_clock_.advance(kGrantWait - 1s);
  EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(store_.grant_queue_len(), 1u);
  grant_clock_.advance(1s);
  EXPECT_EQ(get(r), Result<std::string>(fail("等待用户授权超时（120s）：" + target +
                                             "。请立即停止本次操作并询问用户，不要继续重试。")));
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  EXPECT_EQ(env_->actions(), (std::vector<std::string>{"native_ask_shown", "grant_timeout"}));

  // The dialog's late answer meets an id that is gone.
  env_->answer_held(0, true);
  EXPECT_FALSE(store_.answer_grant(id, GrantVerdict::AllowOnce).has_value());

  // The timeout counts as a refusal of the folder; a listing shares the bit.
  auto again = request(target, GrantOp::List);
  EXPECT_EQ(get(again),
            Result<std::string>(fail("用户已在 300 秒内拒绝过对该目录的【列出目录内容】，不再重复询问（" + target +
                                     "）。请立即停止本次操作并询问用户，不要换路径或方式继续重试。")));
  EXPECT_EQ(env_->actions().back(), "grant_throttled");

  grant_clock_.advance(std::chrono::seconds(kDenialThrottleSecs));
  auto later = request(target, GrantOp::Read);
  wait_queued(1);
  tick();
  ASSERT_EQ(env_->shown().size(), 2u);
  env_->answer_held(1, false);
  EXPECT_EQ(get(later), Result<std::string>(fail(denied(target, "读取文件"))));
}

TEST_F(GrantFlow, CancelledRequestTakesItsQuestionAlong) {
  auto strand = asio::make_strand(rt_.executor());
  asio::cancellation_signal cancel;
  Reply dropped = asio::co_spawn(
      strand, target_of(request_grant(store_, env_, GrantRequest{ws_, out_ + "/real.txt", {}, GrantOp::Read})),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  wait_queued(1);
  const std::string dropped_id = store_.peek_pending_grant()->id;
  auto kept = request(out_ + "/sub", GrantOp::List);
  wait_queued(2);

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
  EXPECT_THROW((void)dropped.get(), boost::system::system_error);  // only the throw counts
  EXPECT_EQ(store_.grant_queue_len(), 1u);
  EXPECT_EQ(store_.peek_pending_grant()->path, out_ + "/sub");
  EXPECT_FALSE(store_.answer_grant(dropped_id, GrantVerdict::AllowOnce).has_value());

  ASSERT_TRUE(store_.answer_grant(store_.peek_pending_grant()->id, GrantVerdict::AllowOnce).has_value());
  EXPECT_EQ(get(kept), out_ + "/sub");
  EXPECT_EQ(env_->actions(), std::vector<std::string>{"grant_allowed_once"});
  EXPECT_TRUE(vt::test::eventually([&] { return grant_clock_.sleepers() == 0; }, 30s));
}

TEST_F(GrantFlow, TwentyWaitingQuestionsLeaveTheRuntimeFree) {
  constexpr int kWaiting = 20;
  std::vector<Reply> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.push_back(request(out_ + "/f" + std::to_string(i) + ".txt", GrantOp::Write));
  wait_queued(kWaiting);
  ASSERT_TRUE(vt::test::eventually([&] { return grant_clock_.sleepers() == kWaiting; }, 30s));

  // The one worker and the one pool thread still serve other work.
  auto inside = request("sub/free.txt", GrantOp::Write);
  EXPECT_EQ(get(inside), ws_ + "/sub/free.txt");
  auto job = [] { return 7; };
  EXPECT_EQ(rt_.block_on(rt_.run_blocking(std::move(job))), 7);

  while (auto view = store_.peek_pending_grant()) {
    ASSERT_TRUE(store_.answer_grant(view->id, GrantVerdict::Deny).has_value());
  }
  for (auto& r : waiting) EXPECT_FALSE(get(r).has_value());
  EXPECT_EQ(store_.grant_queue_len(), 0u);
}

}  // namespace
}  // namespace vt::host
