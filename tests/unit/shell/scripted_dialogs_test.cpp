// The headless backend's message dialogs: answered from the script as a
// user would (a button, closed, later, never), each exactly once and never
// on the caller's stack, every dialog recorded as shown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell/headless/headless.hpp"
#include "tests/support/fake_control_plane.hpp"

namespace vt::shell::headless {
namespace {

using namespace std::chrono_literals;

// What the dialogs answered, and on which thread.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::size_t>>> got;
  std::vector<std::thread::id> threads;

  std::function<void(std::optional<std::size_t>)> into(std::string title) {
    return [this, title = std::move(title)](std::optional<std::size_t> a) {
      std::lock_guard lk(mu);
      got.emplace_back(title, a);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::optional<std::size_t> of(const std::string& title) {
    std::lock_guard lk(mu);
    for (const auto& [t, a] : got) {
      if (t == title) return a;
    }
    ADD_FAILURE() << title << " was not answered";
    return std::nullopt;
  }
};

MessageDialog dialog(std::string title) {
  return MessageDialog{std::move(title), "text of it", MessageKind::Warning, {"yes", "no"}};
}

TEST(ScriptedDialogs, EachDialogTakesTheNextScriptThenTheFallback) {
  Answers answers;
  {
    ScriptedServices s;
    s.queue_message(MessageScript::press(1));
    s.queue_message(MessageScript::dismiss());
    s.queue_message_answer(0);
    s.queue_message(MessageScript::press(0, 1h));  // not due before the services end
    s.set_message_fallback(MessageScript::never());
    for (const char* t : {"a", "b", "c", "d", "e"}) s.message(dialog(t), answers.into(t));

    ASSERT_TRUE(test::eventually([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.of("a"), 1u);
    EXPECT_EQ(answers.of("b"), std::nullopt);
    EXPECT_EQ(answers.of("c"), 0u);
    EXPECT_EQ(s.open_messages(), 2u);

    ASSERT_TRUE(s.answer_open_message(1));  // "e", the one that waits for an answer
    ASSERT_TRUE(test::eventually([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers.of("e"), 1u);
    EXPECT_FALSE(s.answer_open_message(0)) << "nothing else waits for an answer";

    auto shown = s.messages();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[3].title, "d");
    EXPECT_EQ(shown[3].message, "text of it");
    EXPECT_EQ(shown[3].kind, MessageKind::Warning);
    EXPECT_EQ(shown[3].buttons, (std::vector<std::string>{"yes", "no"}));
  }
  // The end of the services answered the dialog still open, as dismissed.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers.of("d"), std::nullopt);
  // The scripted answers came on the services' thread, not the caller's.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(answers.threads[i], std::this_thread::get_id()) << i;
}

TEST(ScriptedDialogs, ADelayedAnswerComesWithItsButton) {
  ScriptedServices s;
  Answers answers;
  s.queue_message(MessageScript::press(1, 20ms));
  s.message(dialog("later"), answers.into("later"));
  ASSERT_TRUE(test::eventually([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.of("later"), 1u);
  EXPECT_EQ(s.open_messages(), 0u);
}

TEST(ScriptedDialogs, AfterTheEndDialogsAreDismissedOffTheCallersStack) {
  ScriptedServices s;
  s.end();
  s.queue_message_answer(0);
  auto p = std::make_shared<std::promise<std::pair<std::optional<std::size_t>, std::thread::id>>>();
  auto f = p->get_future();
  s.message(dialog("late"), [p](std::optional<std::size_t> a) { p->set_value({a, std::this_thread::get_id()}); });
  ASSERT_EQ(f.wait_for(test::kWait), std::future_status::ready);
  auto [answer, thread] = f.get();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace vt::shell::headless
