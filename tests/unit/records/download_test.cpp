// vt_download_file as a page calls it, against the fake control plane on
// loopback and the headless backend's scripted save dialog; and the
// suggested name and start folder on their own.
#include "src/records/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/text.hpp"
#include "src/client/app_state.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/client_tables.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/headless_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::FakeControlPlane;
using test::HttpReply;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::LogCapture::get();
    app_ = test::client_command_app({"vt_download_file"});
    ASSERT_TRUE(test::wait_main_window(*app_));
    fs::create_directories(out_);
  }

  shell::headless::ScriptedServices& dialogs() { return app_->backend().scripted(); }

  std::expected<Json, Json> download(const std::string& url, const std::string& token,
                                     const std::string& name = "report.pdf", const std::string& page = "nopage",
                                     const std::string& ws = "") {
    return app_->backend().page_invoke(
        "main", "vt_download_file", Json{{"url", url}, {"name", name}, {"token", token}, {"page", page}, {"ws", ws}});
  }

  // The default paths the save dialogs were opened with, in order.
  std::vector<std::string> save_dialogs() {
    std::vector<std::string> out;
    for (const auto& c : dialogs().calls()) {
      if (c.what == "pick_save_file") out.push_back(c.arg);
    }
    return out;
  }

  std::string client_log() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "logs", ec)) all += test::read_text(e.path());
    return all;
  }

  test::TempHome home_;
  fs::path data_ = home_.path() / "data";
  test::ScopedEnv root_{"VT_DATA_ROOT", data_.string()};
  fs::path out_ = home_.path() / "out";
  FakeControlPlane fake_;
  std::unique_ptr<test::HeadlessApp> app_;
};

TEST_F(Download, SavesTheWholeBodyWhereTheDialogSays) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>(i * 7));  // NULs and high bytes included
  fake_.on_http("/files/a", HttpReply{200, body, {{"Content-Type", "application/octet-stream"}}});
  fs::path target = out_ / "saved.bin";
  dialogs().queue_path_answer(target);

  auto r = download(fake_.http_base() + "/files/a?v=1", "tok-123", "reports/2024/summary.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"path", target.string()}, {"size", body.size()}, {"success", true}}));
  EXPECT_EQ(test::read_text(target), body);
  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& rec = seen[0];
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.target, "/files/a?v=1");
  EXPECT_EQ(test::find_header(rec.headers, "Authorization"), "Bearer tok-123");
  // No start folder for a page without a root: the name alone.
  EXPECT_EQ(save_dialogs(), std::vector<std::string>{"summary.pdf"});
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);

  std::string log = client_log();
  EXPECT_NE(log.find(fmt::format("[sys] [download] 已保存 {} 字节 → {}", body.size(), target.string())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-123"), std::string::npos);
  EXPECT_FALSE(test::LogCapture::get().contains("tok-123"));
}

TEST_F(Download, ReplacesAnExistingFileAndKeepsItsMode) {
  fake_.on_http("/f", HttpReply{200, "new"});
  fs::path target = out_ / "old.txt";
  test::write_text(target, "old content, longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  dialogs().queue_path_answer(target);
  auto r = download(fake_.http_base() + "/f", "t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["size"], 3);
  EXPECT_EQ(test::read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Download, ARedirectToAnotherLoopbackHostOrPortArrivesWithoutTheToken) {
  FakeControlPlane other;
  fake_.on_http("/final", HttpReply{200, "here"});
  other.on_http("/final", HttpReply{200, "there"});
  fake_.on_http("/same", HttpReply{302, "", {{"Location", "/final"}}});
  fake_.on_http("/host", HttpReply{302, "", {{"Location", fake_.http_base("localhost") + "/final"}}});
  fake_.on_http("/port", HttpReply{302, "", {{"Location", other.http_base() + "/final"}}});
  struct Case {
    const char* path;
    FakeControlPlane* lands;
    const char* body;
    bool token_kept;
  } cases[] = {{"/same", &fake_, "here", true}, {"/host", &fake_, "here", false}, {"/port", &other, "there", false}};
  for (const auto& c : cases) {
    fs::path target = out_ / (std::string(c.path + 1) + ".txt");
    dialogs().queue_path_answer(target);
    auto r = download(fake_.http_base() + c.path, "tok-xyz");
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ((*r)["size"], std::string(c.body).size()) << c.path;
    EXPECT_EQ(test::read_text(target), c.body) << c.path;
    auto seen = c.lands->http_requests();
    ASSERT_FALSE(seen.empty()) << c.path;
    EXPECT_EQ(seen.back().path, "/final") << c.path;
    EXPECT_EQ(test::find_header(seen.back().headers, "Authorization").has_value(), c.token_kept) << c.path;
  }
}

TEST_F(Download, RefusedBeforeAnyRequestOrDialog) {
  struct Case {
    const char* what;
    std::string url;
    std::string token;
    const char* error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"header injection", fake_.http_base() + "/f", "abc\r\nX: y", "下载失败: "},
      {"line feed", fake_.http_base() + "/f", "abc\nX: y", "下载失败: "},
      {"NUL", fake_.http_base() + "/f", std::string("abc\0def", 7), "下载失败: "},
      {"tab", fake_.http_base() + "/f", "abc\tdef", "下载失败: "},
      {"DEL", fake_.http_base() + "/f", "abc\x7f", "下载失败: "},
      {"blank url", "  \t ", "tok", "下载地址为空"},
      {"empty url", "", "tok", "下载地址为空"},
      {"another scheme", "ftp://127.0.0.1/f", "tok", "下载失败: "},
      {"not a URL", "127.0.0.1/f", "tok", "下载失败: "},
  };
  fake_.on_http("/f", HttpReply{200, "body"});
  for (const auto& c : cases) {
    auto r = download(c.url, c.token);
    ASSERT_FALSE(r) << c.what;
    std::string text = r.error().get<std::string>();
    std::string_view want = c.error;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(want)) << c.what << ": " << text;
      EXPECT_GT(text.size(), want.size()) << c.what;
    } else {
      EXPECT_EQ(text, want) << c.what;
    }
    if (!c.token.empty()) {
      EXPECT_EQ(text.find(c.token), std::string::npos) << c.what;
    }
    EXPECT_EQ(text.find("X: y"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(fake_.http_requests().empty());
  EXPECT_EQ(fake_.connections(), 0u);
  EXPECT_TRUE(save_dialogs().empty());
}

TEST_F(Download, AnEmptyTokenStillSendsTheHeader) {
  fake_.on_http("/f", HttpReply{200, "x"});
  dialogs().queue_path_answer(out_ / "x");
  ASSERT_TRUE(download(fake_.http_base() + "/f", ""));
  auto h = test::find_header(fake_.http_requests().at(0).headers, "Authorization");
  ASSERT_TRUE(h);
  EXPECT_EQ(text::trim(*h), "Bearer");
}

TEST_F(Download, FailedFetchesOpenNoDialog) {
  fake_.on_http("/missing", HttpReply{404, "no such file"});
  fake_.on_http("/moved", HttpReply{302, "", {{"Location", "ftp://127.0.0.1/f"}}});
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/missing", "下载失败: HTTP 404"},
      {"/moved", "下载失败: 重定向只支持 http 与 https: ftp"},
  };
  for (const auto& c : cases) {
    dialogs().queue_path_answer(out_ / "never");
    auto r = download(fake_.http_base() + c.path, "tok");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), Json(c.error)) << c.path;
  }
  EXPECT_TRUE(save_dialogs().empty());
  EXPECT_FALSE(fs::exists(out_ / "never"));
  EXPECT_EQ(client_log().find("[download]"), std::string::npos);
}

TEST_F(Download, ACancelledDialogWritesAndLogsNothing) {
  fake_.on_http("/f", HttpReply{200, "fetched"});
  dialogs().queue_path_answer(std::nullopt);
  auto r = download(fake_.http_base() + "/f", "tok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"cancelled", true}, {"success", false}}));
  EXPECT_EQ(fake_.http_requests().size(), 1u);  // fetched first, then asked
  EXPECT_EQ(save_dialogs().size(), 1u);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(client_log().find("[download]"), std::string::npos);
}

TEST_F(Download, WriteFailuresAndPathsThatAreNoFile) {
  fake_.on_http("/f", HttpReply{200, "x"});
  struct Case {
    fs::path answer;
    const char* prefix;
  } cases[] = {
      {out_ / "no-such-folder" / "x.txt", "写入文件失败: "},  // parent folders are not created
      {fs::path("relative.txt"), "保存路径无效: "},
  };
  for (const auto& c : cases) {
    dialogs().queue_path_answer(c.answer);
    auto r = download(fake_.http_base() + "/f", "tok");
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().get<std::string>().starts_with(c.prefix)) << r.error();
  }
  EXPECT_FALSE(fs::exists(out_ / "no-such-folder"));
  EXPECT_FALSE(fs::exists("relative.txt"));
}

TEST_F(Download, TheDialogStartsBesideThePageRoot) {
  fs::path work = home_.path() / "work";
  fs::create_directories(work / "alpha");
  fs::create_directories(work / "beta");
  client::set_page_root("pg", (work / "alpha").string());
  fake_.on_http("/f", HttpReply{200, "x"});
  struct Case {
    const char* page;
    const char* ws;
    fs::path want;
  } cases[] = {
      {"pg", "beta", work / "beta" / "a.txt"},
      {"pg", " beta ", work / "beta" / "a.txt"},
      {"pg", "", work / "alpha" / "a.txt"},
      {"pg", "../x", work / "alpha" / "a.txt"},
      {"pg", "gamma", "a.txt"},  // no such folder: no start folder, not the root
      {"other", "beta", "a.txt"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) dialogs().queue_path_answer(std::nullopt);
  for (const auto& c : cases) ASSERT_TRUE(download(fake_.http_base() + "/f", "tok", "dir/a.txt", c.page, c.ws));
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.want.string());
  EXPECT_EQ(save_dialogs(), want);
}

TEST(DownloadNames, SuggestedName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"reports/2024/summary.pdf", "summary.pdf"},
      {"plain.txt", "plain.txt"},
      {" spaced.txt ", "spaced.txt"},
      {"dir/", "download"},
      {"", "download"},
      {"   ", "download"},
      {"a\\b\\c.txt", "a\\b\\c.txt"},
      {"x/ y z ", "y z"},
      {"\u3000全角\u3000", "全角"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.name), c.want) << c.name;
}

TEST(DownloadNames, StartFolderCandidate) {
  struct Case {
    const char* root;
    const char* ws;
    const char* want;
  } cases[] = {
      {"D:\\work\\alpha", "beta", "D:\\work\\beta"},
      {"D:\\work\\alpha\\", "beta", "D:\\work\\beta"},
      {"C:\\alpha", "beta", "C:\\alpha\\beta"},
      {"C:alpha", "beta", "C:alpha\\beta"},
      {"/srv/work/alpha", "beta", "/srv/work/beta"},
      {"/srv/work/alpha//", "beta", "/srv/work/beta"},
      {"/alpha", "beta", "/alpha/beta"},
      {"alpha", "beta", "alpha/beta"},
      {"/srv/work/alpha/", "", "/srv/work/alpha/"},
      {"/srv/work/alpha", "  ", "/srv/work/alpha"},
      {"/srv/work/alpha", "../x", "/srv/work/alpha"},
      {"/srv/work/alpha", "a/b", "/srv/work/alpha"},
      {"/srv/work/alpha", "a\\b", "/srv/work/alpha"},
      {"/srv/work/alpha", "..", "/srv/work/alpha"},
      {"/srv/work/alpha", "x..y", "/srv/work/alpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_start_candidate(c.root, c.ws), c.want) << c.root << " + " << c.ws;
  EXPECT_FALSE(download_start_folder("", "beta"));
}

}  // namespace
}  // namespace vt::records
