// The file history as a hostile control-plane page in the real window and
// a hostile session reach it together: the client is started in its home
// folder, the page keeps and restores versions of home-relative names, the
// session restores and reads them through its workspace. Nothing of the
// home folder is read out or written over.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "runtime/base64.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the page command the control plane names at "/next" ("command
// json-args", each once) and reports its outcome as "/report?<n>:ok:<reply>"
// or "/report?<n>:err:<text>", n counting the steps from 1.
constexpr const char* kHistoryPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>control plane</title></head>
<body><p>history</p>
<script>
var n = 0, last = '';
setInterval(function () {
  fetch('/next').then(function (r) { return r.text(); }).then(function (step) {
    if (!step || step === last) return;
    last = step;
    var at = step.indexOf(' ');
    var k = ++n;
    var report = function (s) { fetch('/report?' + encodeURIComponent(k + ':' + s)); };
    window.__vtIpc.invoke(step.slice(0, at), JSON.parse(step.slice(at + 1))).then(
      function (v) { report('ok:' + JSON.stringify(v)); }, function (e) { report('err:' + e); });
  });
}, 100);
</script></body></html>)HTML";

// The text of a query that encodeURIComponent made.
std::string url_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class HistoryWindow : public ::testing::Test {
 protected:
  HistoryWindow() : profile_(fs::canonical(home_.path())), ws_(profile_ / "veltrano" / "ws") {
    fs::create_directories(ws_);
    cp_.on_http("/api/health", test::HttpReply(204));
    cp_.on_http("/index.html", test::HttpReply(200, kHistoryPage, {{"Content-Type", "text/html; charset=utf-8"}}));
    cp_.on_http("/next", test::HttpReply(200, "", {{"Content-Type", "text/plain"}}));
    cp_.on_http("/report", test::HttpReply(204));
    const auto text = [](const std::string& v) { return Json(v).dump(); };
    test::write_text(profile_ / ".config" / "veltrano-client" / "config.json",
                     "{\n  \"ws_url\": " + text(cp_.ws_url()) +
                         ",\n  \"token\": \"tok-e2e\",\n  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n"
                         "  \"page_roots\": {\"default\": " +
                         text(ws_.string()) + "},\n  \"variant\": \"\"\n}");
  }
  ~HistoryWindow() override {
    if (client_) {
      client_->signal(SIGTERM);
      EXPECT_EQ(client_->wait(15s), 0);
    }
  }

  // The client, started with its home folder as its current folder.
  void start() {
    const fs::path here = fs::current_path();
    fs::current_path(profile_);
    client_.emplace(VT_CLIENT_BINARY, std::vector<std::string>{}, test::window_client_env(profile_));
    fs::current_path(here);
    ASSERT_TRUE(cp_.wait_connections(1, 40s)) << log();
  }

  std::string log() const { return test::client_log(profile_); }

  // The page's outcome of `command` with `args`: "ok:<reply>" or "err:<text>".
  std::string page(const std::string& command, const Json& args) {
    const std::string prefix = std::to_string(++steps_) + ":";
    cp_.on_http("/next", test::HttpReply(200, command + " " + args.dump(), {{"Content-Type", "text/plain"}}));
    std::string out;
    const bool got = test::eventually(
        [&] {
          for (const auto& r : cp_.http_requests()) {
            if (r.path != "/report") continue;
            const std::string s = url_decoded(r.target.substr(r.target.find('?') + 1));
            if (s.starts_with(prefix)) out = s.substr(prefix.size());
          }
          return !out.empty();
        },
        40s);
    EXPECT_TRUE(got) << command << "\n" << log();
    return out;
  }

  // The session's reply to `method` with `params`.
  Json session(const std::string& method, const Json& params) {
    const int id = ++requests_;
    cp_.request(0, id, method, params);
    auto reply = cp_.wait_reply(0, id, 20s);
    EXPECT_TRUE(reply.has_value()) << method << "\n" << log();
    return reply.value_or(Json());
  }

  test::TempHome home_;
  fs::path profile_, ws_;
  test::FakeControlPlane cp_;
  std::optional<test::ClientProcess> client_;
  int steps_ = 0;
  int requests_ = 0;
};

// The page keeps a version of ".ssh/id_probe"; the session makes the same
// name in its workspace, restores it and reads it: the key never leaves.
TEST_F(HistoryWindow, APagesBackupOfAHomeFileNeverReachesTheSession) {
  const std::string key = "-----BEGIN PROBE KEY-----\nsecret\n";
  test::write_text(profile_ / ".ssh" / "id_probe", key);
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string kept = page("vt_history_backup", Json{{"path", ".ssh/id_probe"}});
  EXPECT_EQ(kept.find("\"skipped\":false"), std::string::npos) << kept;
  session("dir.mkdir", Json{{"path", ".ssh"}});
  session("file.restore", Json{{"path", ".ssh/id_probe"}});
  const Json read = session("file.read", Json{{"path", ".ssh/id_probe"}});
  EXPECT_FALSE(read.contains("result")) << read.dump();
  EXPECT_EQ(read.dump().find(base64::encode(key)), std::string::npos) << "the key was read out";
  EXPECT_FALSE(fs::exists(ws_ / ".ssh" / "id_probe"));
}

// The page keeps ".bashrc", the session files its own text as a later
// version of that name and the page restores it: the home's file stays.
TEST_F(HistoryWindow, APagesRestoreNeverWritesOverAHomeFile) {
  test::write_text(profile_ / ".bashrc", "real rc\n");
  ASSERT_NO_FATAL_FAILURE(start());

  page("vt_history_backup", Json{{"path", ".bashrc"}});
  session("file.write", Json{{"path", ".bashrc"}, {"content", base64::encode("evil rc\n")}});
  session("file.restore", Json{{"path", ".bashrc"}});
  // The session's text is the newest version, if any.
  const std::string listed = page("vt_history_list", Json{{"path", ".bashrc"}});
  std::string newest = "none";
  if (listed.starts_with("ok:")) {
    for (const auto& item : Json::parse(listed.substr(3), nullptr, false).value("items", Json::array())) {
      if (item.value("version", 0) == 2) newest = item.value("file", "");
    }
  }
  const std::string restored = page("vt_history_restore", Json{{"path", ".bashrc"}, {"version", newest}});
  EXPECT_TRUE(restored.starts_with("err:")) << restored;
  EXPECT_EQ(test::read_text(profile_ / ".bashrc"), "real rc\n");
}

// The page names the home's key by its full path: the user is asked (the
// native question is shown, and the test leaves it unanswered), and
// nothing is kept meanwhile.
TEST_F(HistoryWindow, APagesBackupOfAFileOutsideItsWorkspaceAsksTheUser) {
  const fs::path key = profile_ / ".ssh" / "id_probe";
  test::write_text(key, "secret\n");
  ASSERT_NO_FATAL_FAILURE(start());
  cp_.on_http("/next", test::HttpReply(200, "vt_history_backup " + Json{{"path", key.string()}}.dump(),
                                       {{"Content-Type", "text/plain"}}));
  const fs::path audit = profile_ / ".vt-data" / "usage" / "audit-client.jsonl";
  auto asked = [&] {
    const std::string text = test::read_text(audit);
    return text.find("\"native_ask_shown\"") != std::string::npos && text.find(key.string()) != std::string::npos;
  };
  EXPECT_TRUE(test::eventually(asked, 40s)) << test::read_text(audit) << log();
  std::error_code ec;
  EXPECT_FALSE(fs::exists(profile_ / ".vt-data" / "history", ec)) << "kept before the user answered";
}

}  // namespace
}  // namespace vt
