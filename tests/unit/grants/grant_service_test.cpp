// The grant service as a user meets it on the native path: questions shown
// by the watcher as dialogs, answered by the headless backend's script,
// their outcomes in the audit log; workspace.set for a root outside the
// app folder asked through the same flow; waiting questions never hold
// back the session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "grant_client.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/log_capture.hpp"

namespace vt::grants {
namespace {

using shell::headless::MessageScript;

std::string denied(const std::string& abs, const char* label) {
  return fmt::format(
      "用户未授权访问 {}（已明确【拒绝】该位置的{}）。请立即停止本次操作并询问用户，不要换路径或方式继续重试——"
      "再次尝试将被直接拒绝。",
      abs, label);
}

Json record(const char* action, const std::string& target, const char* result) {
  return Json{{"action", action}, {"target", target}, {"result", result}};
}

TEST(GrantService, ARefusedOrClosedDialogDeniesAndBothStepsAreAudited) {
  for (MessageScript script : {MessageScript::press(kDeny), MessageScript::dismiss()}) {
    GrantClient c;
    c.dialogs().queue_message(script);
    const std::string target = (c.projects() / "notes.txt").string();
    auto r = outcome(c.ask(host::GrantOp::Write, target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), denied(target, "写入文件"));
    EXPECT_EQ(c.audit_records(), (std::vector<Json>{record("native_ask_shown", target, "写入文件"),
                                                    record("grant_denied", target, "写入文件")}));
    auto shown = c.dialogs().messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Veltrano · 授权请求");
    const std::string folder = c.projects().string();
    EXPECT_EQ(
        shown[0].message,
        "AI 助手请求在工作区外执行「写入（工作区外位置）」：\n\n目标：" + target + "\n授权范围：" + folder +
            "\n\n说明：智能体请求【写入】本机工作区之外的位置（「本会话内允许」只覆盖写入；删除 / 执行仍会单独问）"
            "\n「本会话内允许」= 本会话内允许对 " +
            folder + " 的【写入文件】；其它操作（写入 / 删除 / 执行）仍需逐次确认。\n\n是否允许这一次？");
  }
}

// A name may hold characters that reorder what is shown after them or break
// the line: the question, its log line and the refusal show them as code
// points, and the file of that very name is still what is written.
TEST(GrantService, AQuestionShowsThePeersNameEscapedAndTheNameStillWorks) {
  struct Case {
    const char* name;
    std::string file;   // as the control plane sends it
    std::string shown;  // as every text shows it
  } cases[] = {
      {"right-to-left override", "invoice\u202Efdp.sh", "invoice\\u202Efdp.sh"},
      {"forged line", "a.txt\u2028\u2028说明：只读取一个文本文件，不会写入",
       "a.txt\\u2028\\u2028说明：只读取一个文本文件，不会写入"},
  };
  for (const auto& c_ : cases) {
    GrantClient c;
    ASSERT_TRUE(c.call("workspace.set", Json{{"page", "default"}})["result"]["ok"] == true);
    test::take_logs();
    const fs::path out = c.projects() / "out";
    fs::create_directories(out);
    const std::string target = (out / c_.file).string();
    const std::string shown = (out / c_.shown).string();

    c.dialogs().queue_message(MessageScript::press(kAllowOnce));
    Json r = c.call("file.write", Json{{"path", target}, {"content", "eA=="}});
    EXPECT_EQ(r["result"], (Json{{"size", 1}})) << c_.name << ": " << r.dump();
    EXPECT_EQ(test::read_text(out / c_.file), "x") << c_.name;

    c.dialogs().queue_message(MessageScript::press(kDeny));
    r = c.call("file.write", Json{{"path", target}, {"content", "eA=="}});
    EXPECT_EQ(r["error"]["message"], denied(shown, "写入文件")) << c_.name;

    auto messages = c.dialogs().messages();
    ASSERT_EQ(messages.size(), 2u) << c_.name;
    for (const auto& m : messages) {
      EXPECT_NE(m.message.find("\n目标：" + shown + "\n"), std::string::npos) << c_.name << ": " << m.message;
      EXPECT_EQ(m.message.find("\u202E"), std::string::npos) << c_.name;
      EXPECT_EQ(m.message.find("\u2028"), std::string::npos) << c_.name;
      // The one line that explains the question is the client's own.
      EXPECT_EQ(m.message.find("\n说明：只读取"), std::string::npos) << c_.name;
    }
    bool logged = false;
    for (const auto& e : test::take_logs()) {
      EXPECT_EQ(e.text.find(c_.file), std::string::npos) << c_.name << ": " << e.text;
      logged = logged || (e.text.find("原生弹窗") != std::string::npos && e.text.find(shown) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c_.name;
  }
}

TEST(GrantService, AllowOnceLetsOneRequestThroughAndTheNextIsAskedAgain) {
  GrantClient c;
  const fs::path file = c.projects() / "report.txt";
  test::write_text(file, "x");
  for (int i = 1; i <= 2; ++i) {
    c.dialogs().queue_message(MessageScript::press(kAllowOnce));
    auto r = outcome(c.ask(host::GrantOp::Read, file.string()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, file.string());
    EXPECT_EQ(c.dialogs().messages().size(), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(c.audit_actions(), (std::vector<std::string>{"native_ask_shown", "grant_allowed_once", "native_ask_shown",
                                                         "grant_allowed_once"}));
  // Allow-once leaves no session grant behind.
  EXPECT_EQ(c.call("grant.list")["result"], (Json{{"grants", Json::array()}}));
}

TEST(GrantService, QuestionsAreShownOldestFirstOneDialogAtATime) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::never());
  const std::string first = (c.projects() / "1.txt").string();
  const std::string second = (c.projects() / "2.txt").string();
  auto f1 = c.ask(host::GrantOp::Write, first);
  ASSERT_TRUE(c.wait_queue(1));
  auto f2 = c.ask(host::GrantOp::Write, second);
  ASSERT_TRUE(c.wait_queue(2));
  ASSERT_TRUE(c.wait_dialogs(1));
  EXPECT_EQ(c.dialogs().open_messages(), 1u) << "the newer question waits for the older one's dialog";
  ASSERT_TRUE(c.dialogs().answer_open_message(kAllowOnce));
  ASSERT_TRUE(outcome(f1));
  ASSERT_TRUE(c.wait_dialogs(2));
  auto shown = c.dialogs().messages();
  EXPECT_NE(shown[0].message.find("目标：" + first + "\n"), std::string::npos);
  EXPECT_NE(shown[1].message.find("目标：" + second + "\n"), std::string::npos);
  ASSERT_TRUE(c.dialogs().answer_open_message(kDeny));
  EXPECT_EQ(outcome(f2).error(), denied(second, "写入文件"));
}

TEST(GrantService, AnAnswerAfterTheQuestionTimedOutChangesNothing) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::never());
  const std::string target = (c.projects() / "late.txt").string();
  auto f = c.ask(host::GrantOp::Write, target);
  ASSERT_TRUE(c.wait_dialogs(1));
  c.expire_questions();
  EXPECT_EQ(outcome(f).error(),
            "等待用户授权超时（120s）：" + target + "。请立即停止本次操作并询问用户，不要继续重试。");
  ASSERT_TRUE(c.dialogs().answer_open_message(kAllowOnce));
  ASSERT_TRUE(test::eventually([&] { return c.dialogs().open_messages() == 0; }));
  EXPECT_EQ(c.audit_actions(), (std::vector<std::string>{"native_ask_shown", "grant_timeout"}));
}

TEST(GrantService, WhileTwentyQuestionsWaitTheSessionStillAnswers) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::never());
  const fs::path projects = c.projects();
  std::vector<Json> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(c.send("workspace.set",
                         Json{{"page", "wait-" + std::to_string(i)}, {"rel", "projects/wait-" + std::to_string(i)}}));
  }
  ASSERT_TRUE(c.wait_queue(20));
  EXPECT_EQ(c.call("ping")["result"], (Json{{"pong", true}}));
  for (const Json& id : ids) EXPECT_FALSE(c.reply(id, Ms(0)).has_value());

  c.expire_questions();
  for (int i = 0; i < 20; ++i) {
    auto r = c.reply(ids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r.has_value()) << i;
    const fs::path folder = projects / ("wait-" + std::to_string(i));
    EXPECT_EQ((*r)["error"]["message"],
              "等待用户授权超时（120s）：" + folder.string() + "。请立即停止本次操作并询问用户，不要继续重试。");
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(GrantService, WorkspaceSetOutsideTheAppFolderIsCreatedOnlyWhenAllowed) {
  GrantClient c;
  struct Case {
    const char* page;
    MessageScript answer;
    bool created;
  } cases[] = {
      {"out-allowed", MessageScript::press(kAllowOnce), true},
      {"out-denied", MessageScript::press(kDeny), false},
      {"out-closed", MessageScript::dismiss(), false},
  };
  std::size_t shown = 0;
  for (const auto& c_ : cases) {
    c.dialogs().queue_message(c_.answer);
    const fs::path folder = c.projects() / c_.page;
    Json r = c.call("workspace.set", Json{{"page", c_.page}, {"rel", std::string("projects/") + c_.page}});
    EXPECT_EQ(c.dialogs().messages().size(), ++shown) << c_.page;
    if (c_.created) {
      EXPECT_EQ(r["result"], (Json{{"ok", true}, {"page", c_.page}, {"root", folder.string()}})) << r.dump();
      EXPECT_TRUE(fs::is_directory(folder));
      EXPECT_EQ(client::lookup_page_root(c_.page), folder.string());
    } else {
      EXPECT_EQ(r["error"]["message"], denied(folder.string(), "写入文件")) << r.dump();
      EXPECT_FALSE(fs::exists(folder)) << c_.page;
      EXPECT_EQ(client::lookup_page_root(c_.page), "");
    }
  }
  // Inside the app folder nothing is asked.
  Json inside = c.call("workspace.set", Json{{"page", "in-app"}});
  EXPECT_EQ(inside["result"]["root"], (c.home() / "veltrano" / "in-app").string());
  EXPECT_EQ(c.dialogs().messages().size(), shown);
}

// A folder outside the app folder is asked about as itself, worded for a
// folder: an existing one is used as it is after a yes, a missing one is
// made with its missing parents, directly in the profile folder too.
TEST(GrantService, WorkspaceSetOutsideAsksAboutTheFolderItself) {
  GrantClient c;
  fs::create_directories(c.home() / "existing");
  test::write_text(c.home() / "existing" / "kept.txt", "mine");
  fs::create_directories(c.projects() / "there");
  const std::string ask_existing =
      "智能体请求把本机已有目录【设为工作区】：此后可在该目录内读取、新建、改写和删除文件，不再逐次询问";
  const std::string ask_new =
      "智能体请求在本机【新建目录】并设为工作区：此后可在该目录内读取、新建、改写和删除文件，不再逐次询问";
  struct Case {
    const char* page;
    const char* rel;
    fs::path folder;
    const std::string& summary;
  } cases[] = {
      {"existing", "existing", c.home() / "existing", ask_existing},
      {"existing-deeper", "projects/there", c.projects() / "there", ask_existing},
      {"new-in-home", "fresh", c.home() / "fresh", ask_new},
      {"new-with-parents", "projects/a/b/c", c.projects() / "a" / "b" / "c", ask_new},
  };
  std::size_t shown = 0;
  for (const auto& c_ : cases) {
    c.dialogs().queue_message(MessageScript::press(kAllowOnce));
    Json r = c.call("workspace.set", Json{{"page", c_.page}, {"rel", c_.rel}});
    EXPECT_EQ(r["result"], (Json{{"ok", true}, {"page", c_.page}, {"root", c_.folder.string()}})) << r.dump();
    EXPECT_TRUE(fs::is_directory(c_.folder)) << c_.page;
    EXPECT_EQ(client::lookup_page_root(c_.page), c_.folder.string());
    auto messages = c.dialogs().messages();
    ASSERT_EQ(messages.size(), ++shown) << c_.page;
    const std::string folder = c_.folder.string();
    EXPECT_EQ(messages.back().message, "AI 助手请求在工作区外执行「设为工作区（工作区外目录）」：\n\n目标：" + folder +
                                           "\n授权范围：" + folder + "\n\n说明：" + c_.summary + "\n\n是否允许这一次？")
        << c_.page;
  }
  EXPECT_EQ(test::read_text(c.home() / "existing" / "kept.txt"), "mine");
  // A file in the place is no folder: refused unasked.
  test::write_text(c.home() / "a-file", "x");
  Json r = c.call("workspace.set", Json{{"page", "a-file"}, {"rel", "a-file"}});
  EXPECT_EQ(r["error"]["message"], "目标 " + (c.home() / "a-file").string() + " 不是目录，无法作为工作目录。");
  EXPECT_EQ(c.dialogs().messages().size(), shown);
}

// A folder on the way swapped again and again for a link to elsewhere while
// the questions are asked and answered: whatever is made is a folder some
// question named, and a page's root is always the folder its question named.
TEST(GrantService, WorkspaceSetUnderAFolderSwapMakesOnlyWhatTheQuestionNamed) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::press(kAllowOnce));
  const fs::path real = c.projects() / "real";
  const fs::path elsewhere = c.home() / "elsewhere";
  fs::create_directories(real);
  fs::create_directories(elsewhere);
  constexpr int kRuns = 60;  // the window between the question and the making is small
  std::vector<Json> replies;
  {
    test::FolderSwapper swapper(real, elsewhere);
    for (int i = 0; i < kRuns; ++i) {
      const std::string page = "swap-" + std::to_string(i);
      replies.push_back(c.call("workspace.set", Json{{"page", page}, {"rel", "projects/real/" + page}}));
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  std::set<std::string> named;
  for (const auto& m : c.dialogs().messages()) {
    const auto at = m.message.find("目标：");
    ASSERT_NE(at, std::string::npos);
    const auto from = at + std::string("目标：").size();
    named.insert(m.message.substr(from, m.message.find('\n', from) - from));
  }
  // The audit names what the question named, not the request's text.
  for (const Json& rec : c.audit_records()) {
    if (rec["action"] == "grant_allowed_once" || rec["action"] == "grant_allowed_session") {
      EXPECT_TRUE(named.count(rec["target"].get<std::string>())) << rec.dump();
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    const std::string page = "swap-" + std::to_string(i);
    const Json& r = replies[static_cast<std::size_t>(i)];
    if (r.contains("result") && r["result"].is_object()) {
      EXPECT_TRUE(named.count(r["result"]["root"].get<std::string>())) << r.dump();
    }
    for (const fs::path& made : {real / page, elsewhere / page}) {
      if (fs::exists(made)) {
        EXPECT_TRUE(named.count(made.string())) << made << " was made unnamed: " << r.dump();
      }
    }
  }
}

// The same swap inside the app folder: a folder judged inside is made
// beneath the app folder, so nothing appears where the link leads unless a
// question named it.
TEST(GrantService, WorkspaceSetInsideTheAppFolderUnderAFolderSwapMakesNothingOutside) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::press(kDeny));
  const fs::path real = c.home() / "veltrano" / "real";
  const fs::path elsewhere = c.home() / "elsewhere";
  fs::create_directories(real);
  fs::create_directories(elsewhere);
  constexpr int kRuns = 60;
  {
    test::FolderSwapper swapper(real, elsewhere);
    for (int i = 0; i < kRuns; ++i) {
      const std::string page = "in-swap-" + std::to_string(i);
      c.call("workspace.set", Json{{"page", page}, {"rel", "veltrano/real/" + page}});
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  // Every question was refused: nothing may have been made outside.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(elsewhere, ec)) ADD_FAILURE() << e.path() << " was made outside";
}

// The app folder holds every page's folder: named itself, in any spelling,
// it is refused before a question, and nothing is registered.
TEST(GrantService, WorkspaceSetRefusesTheAppFolderItselfUnasked) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::press(kAllowOnce));
  const fs::path app = c.home() / "veltrano";
  fs::create_directories(app / "ws");
  int n = 0;
  for (const std::string& rel : {std::string("veltrano"), std::string("veltrano/."), std::string("veltrano/ws/.."),
                                 std::string("./veltrano"), app.string()}) {
    const std::string page = "app-" + std::to_string(++n);
    Json r = c.call("workspace.set", Json{{"page", page}, {"rel", rel}});
    EXPECT_EQ(r["error"]["message"], "工作区路径无效: " + app.string() +
                                         " 是应用目录本身（所有页面的工作区都在其中），不能作为工作区，拒绝设置")
        << rel << ": " << r.dump();
    EXPECT_EQ(client::lookup_page_root(page), "") << rel;
  }
  EXPECT_EQ(c.dialogs().messages().size(), 0u);
  EXPECT_EQ(c.audit_records(), std::vector<Json>{});
}

// A name or a path no file system takes is said to be too long, before any
// question: the user is never asked about what could not be made.
TEST(GrantService, ANameOrPathTooLongIsRefusedBeforeAsking) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::press(kAllowOnce));
  ASSERT_TRUE(c.call("workspace.set", Json{{"page", "default"}})["result"]["ok"] == true);
  const fs::path out = c.projects() / "out";
  fs::create_directories(out);
  std::string deep = out.string();
  while (deep.size() < 9900) deep += "/abcdefghij";
  struct Case {
    const char* method;
    std::string path;
    std::string starts;
  } cases[] = {
      {"file.write", (out / std::string(256, 'n')).string(), "名称过长（256 字节，文件系统最多 255 字节），无法访问："},
      {"file.write", std::string(300, 'r'), "名称过长（300 字节，文件系统最多 255 字节），无法访问："},
      {"file.write", deep, "路径过长（" + std::to_string(deep.size()) + " 字节，系统最多 4095 字节），无法访问："},
      {"dir.mkdir", deep, "路径过长（"},
  };
  for (const auto& c_ : cases) {
    Json r = c.call(c_.method, Json{{"path", c_.path}, {"content", "eA=="}});
    const std::string text = r["error"]["message"].get<std::string>();
    EXPECT_TRUE(text.starts_with(c_.starts)) << c_.path.size() << ": " << text;
    EXPECT_LT(text.size(), 600u);
  }
  // A name of the longest length still works.
  Json fits = c.call("file.write", Json{{"path", std::string(255, 'f')}, {"content", "eA=="}});
  EXPECT_EQ(fits["result"], (Json{{"size", 1}})) << fits.dump();
  EXPECT_EQ(c.dialogs().messages().size(), 0u);
}

// A page's default folder is its name below the app folder; a name that
// normalises to nothing or climbs would make the app folder itself (every
// page's folder at once) or a folder above it the page's workspace.
TEST(GrantService, WorkspaceSetRefusesPageNamesThatAreNoFolderOfTheirOwn) {
  GrantClient c;
  c.dialogs().set_message_fallback(MessageScript::press(kAllowOnce));
  // An ordinary name keeps a folder of its own (and the app folder exists).
  EXPECT_EQ(c.call("workspace.set", Json{{"page", "p1"}})["result"]["root"], (c.home() / "veltrano" / "p1").string());
  // The folder beside the profile is shared: a name of this run's own.
  const std::string beside = c.home().filename().string() + "-page";
  const std::vector<std::string> pages = {"/",    ".",     "./", "//",       "\\",
                                          "a/..", "p1/..", "..", "p1/../..", "../" + beside};
  for (const std::string& page : pages) {
    Json r = c.call("workspace.set", Json{{"page", page}});
    EXPECT_EQ(r["error"]["message"],
              fmt::format("工作区路径无效: 页面名 {} 规范化后为空或指向上级目录，不能作为工作区目录名，拒绝设置", page))
        << r.dump();
    EXPECT_EQ(client::lookup_page_root(page), "") << page;
  }
  EXPECT_EQ(c.dialogs().messages().size(), 0u);
  EXPECT_FALSE(fs::exists(c.home().parent_path() / beside));
  // With a rel of its own the name is only a key.
  EXPECT_EQ(c.call("workspace.set", Json{{"page", "/"}, {"rel", "veltrano/slash"}})["result"]["root"],
            (c.home() / "veltrano" / "slash").string());
}

}  // namespace
}  // namespace vt::grants
