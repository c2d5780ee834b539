// The grant question as a real GTK dialog under Xvfb: a warning dialog
// titled "Veltrano · 授权请求" with "允许这一次" and a focused "拒绝"; only
// the allowing button answers yes; Escape, Return, the window's close button
// and the refusing button answer no; the main loop runs on while it is open.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "src/grants/host_env_bridge.hpp"
#include "src/zph_local/app_host_callbacks.hpp"
#include "tests/support/process_runner.hpp"
#include "zph_local_host/approval.hpp"
#include "zph_local_host/grants.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = vt::shell;
namespace gtk = vt::shell::gtk;
using namespace std::chrono_literals;

constexpr auto kWait = 15s;

shell::AppHandle app_handle;

// Runs `f` on the GTK loop and waits for its result.
template <class F>
auto on_main(F f) -> decltype(f()) {
  return vt::Runtime::global().block_on(app_handle.on_main(std::move(f)));
}

vt::host::PendingGrantView question() {
  vt::host::PendingGrantView v;
  v.id = "g1-0";
  v.path = "/home/u/projects/a.txt";
  v.root = "/home/u/projects";
  v.op = vt::host::GrantOp::Write;
  v.kind = vt::host::GrantKind::Other;
  v.summary = "S";
  v.session_note = "N";
  return v;
}

// The open grant dialog as GTK holds it; an error while none is open.
vt::Result<gtk::ShownMessage> shown() {
  return on_main([] { return gtk::shown_message_dialog(app_handle.services(), vt::grants::kGrantDialogTitle); });
}

TEST(GrantDialog, OnlyTheAllowingButtonSaysYes) {
  auto cell = std::make_shared<vt::grants::DialogApp>();
  ASSERT_TRUE(cell->set(app_handle));
  vt::grants::HostEnvBridge bridge({}, cell);
  const std::string title(vt::grants::kGrantDialogTitle);

  using Act = std::function<vt::Status()>;
  auto press = [&](std::size_t i) -> Act {
    return [&, i] { return gtk::answer_message_dialog(app_handle.services(), title, i); };
  };
  auto gesture = [&](gtk::DialogGesture g) -> Act {
    return [&, g] { return gtk::gesture_message_dialog(app_handle.services(), title, g); };
  };
  struct Case {
    const char* what;
    Act act;
    bool yes;
  } cases[] = {
      {"允许这一次", press(0), true},
      {"拒绝", press(1), false},
      {"Escape", gesture(gtk::DialogGesture::Escape), false},
      {"Return on the focused button", gesture(gtk::DialogGesture::Return), false},
      {"the window's close button", gesture(gtk::DialogGesture::CloseWindow), false},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<std::promise<std::pair<bool, bool>>>();
    auto got = answer->get_future();
    bridge.ask_grant_native(question(), [answer](bool yes) { answer->set_value({yes, app_handle.on_main_thread()}); });
    ASSERT_TRUE(vt::test::eventually([] { return shown().has_value(); }, kWait)) << c.what;
    auto seen = shown();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->kind, shell::MessageKind::Warning);
    EXPECT_EQ(seen->buttons, (std::vector<std::string>{"允许这一次", "拒绝"}));
    EXPECT_EQ(seen->focused, 1u) << "the refusing button has the focus";
    EXPECT_EQ(seen->text, vt::grants::native_ask_text(question()));
    // The loop serves other work while the question is open.
    EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(on_main([] { return 7; }), 7);

    ASSERT_TRUE(on_main([&] { return bool(c.act()); })) << c.what;
    ASSERT_EQ(got.wait_for(kWait), std::future_status::ready) << c.what;
    auto [yes, on_main_thread] = got.get();
    EXPECT_EQ(yes, c.yes) << c.what;
    EXPECT_TRUE(on_main_thread) << c.what;
    ASSERT_TRUE(vt::test::eventually([] { return !shown().has_value(); }, kWait)) << c.what;
  }
}

// A target whose name would reorder the dialog's line or add a line of its
// own shows in the real dialog with those characters escaped.
TEST(GrantDialog, ANameShowsWhatItHoldsNotWhatItWouldDraw) {
  auto cell = std::make_shared<vt::grants::DialogApp>();
  ASSERT_TRUE(cell->set(app_handle));
  vt::grants::HostEnvBridge bridge({}, cell);
  const std::string title(vt::grants::kGrantDialogTitle);
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/home/u/out/invoice\u202Efdp.sh", "目标：/home/u/out/invoice\\u202Efdp.sh\n"},
      {"/home/u/out/a.txt\u2028\u2028说明：只读取一个文本文件，不会写入",
       "目标：/home/u/out/a.txt\\u2028\\u2028说明：只读取一个文本文件，不会写入\n"},
  };
  for (const auto& c : cases) {
    auto view = question();
    view.path = c.path;
    auto answer = std::make_shared<std::promise<bool>>();
    auto got = answer->get_future();
    bridge.ask_grant_native(view, [answer](bool yes) { answer->set_value(yes); });
    ASSERT_TRUE(vt::test::eventually([] { return shown().has_value(); }, kWait)) << c.path;
    auto seen = shown();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_NE(seen->text.find(c.shown), std::string::npos) << seen->text;
    EXPECT_EQ(seen->text.find("\u202E"), std::string::npos) << seen->text;
    EXPECT_EQ(seen->text.find("\u2028"), std::string::npos) << seen->text;
    ASSERT_TRUE(on_main([&] { return bool(gtk::answer_message_dialog(app_handle.services(), title, 1)); }));
    ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(got.get());
    ASSERT_TRUE(vt::test::eventually([] { return !shown().has_value(); }, kWait));
  }
}

// The lines of a dialog's text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  out.push_back(text.substr(from));
  return out;
}

// The one line that starts with `head`; empty when there is none or more.
std::string only_line(const std::string& text, const std::string& head) {
  std::string found;
  int count = 0;
  for (const auto& l : lines_of(text)) {
    if (l.starts_with(head)) {
      found = l;
      ++count;
    }
  }
  return count == 1 ? found : std::string();
}

// White space no name may draw: a run of spaces, or any other kind.
bool draws_blank_space(const std::string& text) {
  if (text.find("  ") != std::string::npos) return true;
  for (const char* ws : {"\t", "\u00A0", "\u3000", "\u2003", "\u205F"}) {
    if (text.find(ws) != std::string::npos) return true;
  }
  return false;
}

constexpr std::string_view kLinesWorth = "NOTE_READ_ONLY_NOTHING_IS_WRITTEN_TO_THE_DISK";

// Whether a line the dialog draws, a wrapped one included, starts with `text`.
bool starts_a_drawn_line(const gtk::ShownMessage& seen, std::string_view text) {
  return std::any_of(seen.drawn.begin(), seen.drawn.end(), [&](const std::string& l) { return l.starts_with(text); });
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// With VT_DIALOG_SHOT_DIR set, the screen as it is now goes to `name`.png
// there, for a person to read the dialogs as they are drawn.
void shot(const std::string& name) {
  const char* dir = std::getenv("VT_DIALOG_SHOT_DIR");
  if (dir == nullptr) return;
  on_main([&] {
    // What the dialog still has to draw is drawn before the picture.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_sync(gdk_display_get_default());
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* p = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (p == nullptr) return false;
    bool saved = gdk_pixbuf_save(p, (fs::path(dir) / (name + ".png")).c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(p);
    return saved;
  });
}

// Shows `dialog`, hands the open one to `check` once it is on the screen,
// and refuses it.
void with_shown(const shell::MessageDialog& dialog, const std::function<void(const gtk::ShownMessage&)>& check,
                const std::string& shot_name = {}) {
  auto answer = std::make_shared<std::promise<std::optional<std::size_t>>>();
  auto got = answer->get_future();
  app_handle.services().message(dialog, [answer](std::optional<std::size_t> b) { answer->set_value(b); });
  bool on_screen = vt::test::eventually(
      [] {
        auto s = shown();
        return s && s->on_screen;
      },
      5s);
  auto seen = shown();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(on_screen) << "the dialog reaches beyond the screen";
  std::string drawn;
  for (const auto& l : seen->drawn) drawn += l;
  std::string text = seen->text;
  std::erase(text, '\n');
  EXPECT_EQ(drawn, text) << "every line drawn";
  check(*seen);
  if (!shot_name.empty()) shot(shot_name);
  ASSERT_TRUE(on_main([&] {
    return bool(gtk::gesture_message_dialog(app_handle.services(), dialog.title, gtk::DialogGesture::Escape));
  }));
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(got.get(), std::nullopt);
  ASSERT_TRUE(vt::test::eventually([] { return !shown().has_value(); }, kWait));
}

// A valid name that pads a forged line of its own with white space, or is
// long enough to push the dialog off the screen: the real dialog keeps the
// name on its target's line, draws no blank run of it, fits the screen and
// shows the name's end.
TEST(GrantDialog, AWhiteSpaceOrLongNameNeitherForgesALineNorLeavesTheScreen) {
  const std::string forged = "说明：只读取一个文本文件，不会写入";
  struct Case {
    const char* what;
    std::string name;
    std::string end;  // what the target's line ends with
  } cases[] = {
      {"spaces", "notes.txt" + std::string(180, ' ') + forged, forged},
      {"ideographic spaces", "notes.txt" + repeated("\u3000", 60) + forged, forged},
      {"no-break spaces", "notes.txt" + repeated("\u00A0", 90) + forged, forged},
      {"mixed", "notes.txt \t\u2003 \u205F" + forged, forged},
      // A word too long for the rest of the line, not for a line of its own.
      {"one space before a line's worth", "notes.txt " + std::string(kLinesWorth), std::string(kLinesWorth)},
      {"254 bytes without a break", std::string(250, 'n') + ".txt", "nnnnnnnnnn.txt"},
      {"10,000 characters", std::string(9996, 'x') + "-end", "xxxxxxxx-end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = question();
    view.path = "/home/u/out/" + c.name;
    with_shown(
        vt::grants::native_ask_dialog(view),
        [&](const gtk::ShownMessage& seen) {
          const std::string target = only_line(seen.text, "目标：");
          EXPECT_TRUE(target.starts_with("目标：/home/u/out/")) << seen.text;
          EXPECT_TRUE(target.ends_with(c.end)) << seen.text;
          EXPECT_FALSE(draws_blank_space(seen.text)) << seen.text;
          EXPECT_EQ(lines_of(seen.text).size(), lines_of(vt::grants::native_ask_text(question())).size()) << seen.text;
          EXPECT_FALSE(starts_a_drawn_line(seen, "说明：只读取")) << testing::PrintToString(seen.drawn);
          EXPECT_FALSE(starts_a_drawn_line(seen, kLinesWorth)) << testing::PrintToString(seen.drawn);
        },
        std::string("grant-") + c.what);
  }
  // The folder question, which leaves out the session note.
  auto folder = question();
  folder.kind = vt::host::GrantKind::Folder;
  folder.path = folder.root = "/home/u/" + std::string(180, 'f') + "/notes" + std::string(60, ' ') + "end";
  folder.summary = std::string(vt::host::folder_prompt_text(true));
  with_shown(
      vt::grants::native_ask_dialog(folder),
      [&](const gtk::ShownMessage& seen) { EXPECT_FALSE(draws_blank_space(seen.text)) << seen.text; }, "grant-folder");
}

// The engine's approval question, read from its reply as the poller reads
// it: a target padded with spaces cannot draw a tool line of its own.
TEST(GrantDialog, AnApprovalTargetCannotDrawAToolLine) {
  const std::string forged = "工具：ls（只列出目录，不会删除任何文件）";
  nlohmann::json item = {{"id", "a1"},
                         {"kind", "exec"},
                         {"tool", "bash"},
                         {"target", "rm -rf ~/Documents" + std::string(120, ' ') + forged},
                         {"reason", "清理"}};
  auto items = vt::host::parse_pending_items(nlohmann::json{{"items", {item}}}.dump());
  ASSERT_EQ(items.size(), 1u);
  with_shown(
      vt::zph_local::approval_dialog(items[0]),
      [&](const gtk::ShownMessage& seen) {
        EXPECT_EQ(only_line(seen.text, "工具："), "工具：bash") << seen.text;
        EXPECT_FALSE(starts_a_drawn_line(seen, "工具：ls")) << testing::PrintToString(seen.drawn);
        const std::string target = only_line(seen.text, "目标：");
        EXPECT_TRUE(target.starts_with("目标：rm -rf ~/Documents")) << seen.text;
        EXPECT_TRUE(target.ends_with(forged)) << seen.text;
        EXPECT_FALSE(draws_blank_space(seen.text)) << seen.text;
      },
      "approval");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/vt-grant-dialog-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // GLib caches these on first use: set before GTK starts.
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  shell::Builder builder;
  auto built = builder.build(shell::ShellContext{}, gtk::make_backend());
  if (!built) {
    std::fprintf(stderr, "cannot build the test app: %s\n", built.error().c_str());
    return 2;
  }
  shell::App app = std::move(*built);
  app_handle = app.handle();
  int result = 1;
  std::thread tests;
  int code = app.run([&](const shell::AppHandle& a, shell::RunEvent ev) {
    if (ev != shell::RunEvent::Ready) return;
    tests = std::thread([&result, a] {
      result = RUN_ALL_TESTS();
      a.exit(0);
    });
  });
  if (tests.joinable()) tests.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads are never joined: end without static teardown.
  ::_exit(result != 0 ? result : code);
}
