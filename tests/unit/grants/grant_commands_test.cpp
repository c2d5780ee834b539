// The grant commands of the pages and the grant methods of the control
// plane, with their exact replies, on a client whose page path the test
// turns on (no real run can: the environment policy strips the switch).
#include <gtest/gtest.h>

#include "grant_client.hpp"
#include "tests/support/log_capture.hpp"

namespace vt::grants {
namespace {

using shell::headless::MessageScript;

constexpr const char* kExpired = "授权请求已过期（id 不匹配或已被处理）";
const host::GrantSwitches kPagePath{true, false};

// The oldest waiting question as the page sees it.
Json pending(GrantClient& c) {
  auto r = c.page("local_grant_pending");
  EXPECT_TRUE(r.has_value());
  return r.value_or(Json());
}

// Asks on the page path and answers the question with `decision`.
Result<std::string> decide(GrantClient& c, host::GrantOp op, const fs::path& target, const std::string& decision) {
  auto f = c.ask(op, target.string());
  EXPECT_TRUE(c.wait_queue(1));
  Json view = pending(c);
  auto answered = c.page("local_grant_answer", Json{{"id", view.value("id", "")}, {"decision", decision}});
  EXPECT_EQ(answered, (std::expected<Json, Json>(Json(true))));
  return outcome(f);
}

TEST(GrantCommands, UiReadyResolvesTrueAndLogsEveryCall) {
  GrantClient c;
  auto& logs = test::LogCapture::get();
  logs.clear();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.page("local_grant_ui_ready"), (std::expected<Json, Json>(Json(true))));
  EXPECT_EQ(logs.count("[grant] 前端授权界面已就绪"), 2u);
  EXPECT_TRUE(c.store().grant_ui_ready());
}

TEST(GrantCommands, OnTheNativePathThePageSeesNoQuestionAndCannotAnswerOne) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::never());
  auto f = c.ask(host::GrantOp::Write, (c.projects() / "a.txt").string());
  ASSERT_TRUE(c.wait_dialogs(1));
  const std::string id = c.store().peek_pending_grant().value().id;

  EXPECT_EQ(pending(c), Json(nullptr));
  for (const char* decision : {"once", "deny"}) {
    auto r = c.page("local_grant_answer", Json{{"id", id}, {"decision", decision}});
    EXPECT_EQ(r, (std::expected<Json, Json>(std::unexpect, Json(kExpired)))) << decision;
  }
  EXPECT_EQ(c.store().grant_queue_len(), 1u) << "the question still waits for its dialog";
  ASSERT_TRUE(c.dialogs().answer_open_message(kAllowOnce));
  EXPECT_TRUE(outcome(f));
}

TEST(GrantCommands, OnThePagePathThePageGetsTheOldestQuestionAndAnswersIt) {
  GrantClient c(kPagePath);
  ASSERT_TRUE(c.page("local_grant_ui_ready"));
  auto& logs = test::LogCapture::get();
  logs.clear();
  const fs::path first = c.projects() / "first.txt";
  test::write_text(first, "old");
  auto f1 = c.ask(host::GrantOp::Write, first.string());
  ASSERT_TRUE(c.wait_queue(1));
  auto f2 = c.ask(host::GrantOp::Delete, (c.projects() / "second.txt").string());
  ASSERT_TRUE(c.wait_queue(2));

  Json view = pending(c);
  ASSERT_TRUE(view.is_object()) << view.dump();
  const std::string id = view["id"];
  EXPECT_EQ(view, (Json{{"id", id},
                        {"path", first.string()},
                        {"root", c.projects().string()},
                        {"op", "write"},
                        {"kind", "rewrite"},
                        {"exists", true},
                        {"is_dir", false},
                        {"summary", "智能体请求【覆盖】本机已有文件（不可撤销，每次都要你确认）"},
                        {"session_note", "「本会话内允许」= 本会话内允许对 " + c.projects().string() +
                                             " 的【写入文件】；其它操作（写入 / 删除 / 执行）仍需逐次确认。"}}));
  EXPECT_EQ(pending(c), view) << "asking again gives the same question";

  // Refusals leave the question waiting and log nothing.
  struct Refusal {
    Json args;
    Json text;
  } refusals[] = {
      {Json{{"id", id}, {"decision", " Later "}}, Json("非法裁决: later")},
      {Json{{"id", id}}, Json("invalid args `decision` for command `local_grant_answer`: command local_grant_answer "
                              "missing required key decision")},
      {Json{{"id", 7}, {"decision", "once"}},
       Json("invalid args `id` for command `local_grant_answer`: invalid type: integer `7`, expected a string")},
      {Json{{"id", id + " "}, {"decision", "once"}}, Json(kExpired)},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(c.page("local_grant_answer", r.args), (std::expected<Json, Json>(std::unexpect, r.text)))
        << r.args.dump();
  }
  EXPECT_EQ(c.store().grant_queue_len(), 2u);
  EXPECT_EQ(logs.count("[grant] 用户裁决"), 0u);

  EXPECT_EQ(c.page("local_grant_answer", Json{{"id", id}, {"decision", " Allow-Once "}}),
            (std::expected<Json, Json>(Json(true))));
  EXPECT_EQ(logs.count("[grant] 用户裁决： Allow-Once （id=" + id + "）"), 1u) << "the decision as the page sent it";
  EXPECT_EQ(outcome(f1), Result<std::string>(first.string()));
  EXPECT_EQ(c.page("local_grant_answer", Json{{"id", id}, {"decision", "once"}}),
            (std::expected<Json, Json>(std::unexpect, Json(kExpired))));

  Json next = pending(c);
  EXPECT_EQ(next["op"], "delete");
  EXPECT_EQ(next["kind"], "delete");
  ASSERT_TRUE(c.page("local_grant_answer", Json{{"id", next["id"]}, {"decision", "reject"}}));
  EXPECT_FALSE(outcome(f2));
  EXPECT_EQ(pending(c), Json(nullptr));
  // The watcher stays quiet while the page answers.
  EXPECT_TRUE(c.dialogs().messages().empty());
  for (const auto& a : c.audit_actions()) EXPECT_NE(a, "native_ask_shown");
}

// The page shows the question as the dialog does: a folder and a name that
// would reorder the line come escaped, and the allowed target is the real one.
TEST(GrantCommands, ThePageGetsTheQuestionsTextsEscaped) {
  GrantClient c(kPagePath);
  ASSERT_TRUE(c.page("local_grant_ui_ready"));
  const fs::path folder = c.projects() / "\u2067dir";
  fs::create_directories(folder);
  const fs::path target = folder / "invoice\u202Efdp.sh";
  const std::string shown_folder = (c.projects() / "\\u2067dir").string();
  auto f = c.ask(host::GrantOp::Write, target.string());
  ASSERT_TRUE(c.wait_queue(1));
  Json view = pending(c);
  EXPECT_EQ(view["path"], shown_folder + "/invoice\\u202Efdp.sh");
  EXPECT_EQ(view["root"], shown_folder);
  EXPECT_EQ(view["session_note"], "「本会话内允许」= 本会话内允许对 " + shown_folder +
                                      " 的【写入文件】；其它操作（写入 / 删除 / 执行）仍需逐次确认。");
  ASSERT_TRUE(c.page("local_grant_answer", Json{{"id", view["id"]}, {"decision", "once"}}));
  EXPECT_EQ(outcome(f), Result<std::string>(target.string()));
}

TEST(GrantCommands, ASessionGrantCoversTheNextRequestWithoutAQuestion) {
  GrantClient c(kPagePath);
  ASSERT_TRUE(c.page("local_grant_ui_ready"));
  auto r = decide(c, host::GrantOp::Write, c.projects() / "a.txt", "session");
  ASSERT_TRUE(r) << r.error();

  // Covered: answered without entering the queue.
  auto again = outcome(c.ask(host::GrantOp::Write, (c.projects() / "sub" / "b.txt").string()));
  EXPECT_EQ(again, Result<std::string>((c.projects() / "sub" / "b.txt").string()));
  EXPECT_EQ(c.audit_actions(), std::vector<std::string>{"grant_allowed_session"});
  // Another operation on the same folder is asked again.
  auto read = c.ask(host::GrantOp::Read, (c.projects() / "a.txt").string());
  EXPECT_TRUE(c.wait_queue(1));
  ASSERT_TRUE(c.page("local_grant_answer", Json{{"id", pending(c)["id"]}, {"decision", "deny"}}));
  EXPECT_FALSE(outcome(read));
}

TEST(GrantCommands, DenyAllRefusesEveryLaterRequestAndGrantClearLeavesItSet) {
  GrantClient c(kPagePath);
  ASSERT_TRUE(c.page("local_grant_ui_ready"));
  ASSERT_EQ(decide(c, host::GrantOp::Read, c.projects() / "x.txt", "session"),
            Result<std::string>((c.projects() / "x.txt").string()));
  auto r = decide(c, host::GrantOp::Write, c.projects() / "y.txt", "deny-all");
  EXPECT_EQ(r.error(),
            "用户已选择【本会话内全部拒绝】越界访问。请立即停止所有相关操作并询问用户，本会话内不会再弹任何授权窗。");

  const std::string blocked =
      "用户已在本会话选择【全部拒绝】越界访问。请立即停止本次操作并询问用户，本会话内所有越界请求都不会再弹窗询问。";
  EXPECT_EQ(outcome(c.ask(host::GrantOp::Read, (c.projects() / "x.txt").string())).error(), blocked);
  EXPECT_EQ(outcome(c.ask(host::GrantOp::Write, "inside.txt")).error(), blocked) << "inside the workspace too";
  EXPECT_EQ(c.call("grant.clear")["result"], (Json{{"cleared", 1}}));
  EXPECT_EQ(outcome(c.ask(host::GrantOp::Write, (c.projects() / "z.txt").string())).error(), blocked);
  EXPECT_EQ(c.store().grant_queue_len(), 0u);
  auto actions = c.audit_actions();
  EXPECT_EQ(std::vector<std::string>(actions.end() - 4, actions.end()),
            (std::vector<std::string>{"grant_deny_all", "grant_blocked_by_deny_all", "grant_blocked_by_deny_all",
                                      "grant_blocked_by_deny_all"}));
}

TEST(GrantCommands, GrantMethodsListClearAndRevokeWithTheirExactReplies) {
  GrantClient c(kPagePath);
  ASSERT_TRUE(c.page("local_grant_ui_ready"));
  EXPECT_EQ(c.call("grant.list")["result"], (Json{{"grants", Json::array()}}));
  EXPECT_EQ(c.call("grant.clear", Json::array())["result"], (Json{{"cleared", 0}}));

  const fs::path a = c.projects() / "a";
  const fs::path b = c.projects() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  ASSERT_TRUE(decide(c, host::GrantOp::Read, a / "1.txt", "session"));
  ASSERT_TRUE(decide(c, host::GrantOp::Write, a / "2.txt", "session"));
  ASSERT_TRUE(decide(c, host::GrantOp::Write, b / "3.txt", "session"));
  Json list = c.call("grant.list")["result"];
  ASSERT_EQ(list["grants"].size(), 2u) << list.dump();
  const Json created = list["grants"][0]["created"];
  EXPECT_TRUE(created.is_number_unsigned());
  EXPECT_EQ(
      list,
      (Json{{"grants",
             {{{"created", created}, {"ops", 3}, {"ops_label", "读取 / 列出、写入"}, {"path", a.string()}},
              {{"created", list["grants"][1]["created"]}, {"ops", 2}, {"ops_label", "写入"}, {"path", b.string()}}}}}));

  // Revoke: nothing for no text; the canonical form of what is given (a
  // link, blanks around); the lexical form once the folder is gone.
  fs::create_directory_symlink(a, c.home() / "to-a");
  struct Revoke {
    Json params;
    int removed;
  } revokes[] = {
      {Json::object(), 0},
      {Json{{"path", 5}}, 0},
      {Json{{"path", "   "}}, 0},
      {Json{{"path", " " + (c.home() / "to-a").string() + " "}}, 1},
      {Json{{"path", a.string()}}, 0},
  };
  for (const auto& r : revokes) {
    EXPECT_EQ(c.call("grant.revoke", r.params)["result"], (Json{{"removed", r.removed}})) << r.params.dump();
  }
  fs::remove_all(b);
  EXPECT_EQ(c.call("grant.revoke", Json{{"path", (c.projects() / "x" / ".." / "b" / ".").string()}})["result"],
            (Json{{"removed", 1}}));
  EXPECT_EQ(c.call("grant.list")["result"], (Json{{"grants", Json::array()}}));

  fs::create_directories(c.projects() / "c");
  ASSERT_TRUE(decide(c, host::GrantOp::List, c.projects() / "c" / "d", "session"));
  EXPECT_EQ(c.call("grant.clear")["result"], (Json{{"cleared", 1}}));
  EXPECT_EQ(c.call("grant.clear")["result"], (Json{{"cleared", 0}}));
}

}  // namespace
}  // namespace vt::grants
