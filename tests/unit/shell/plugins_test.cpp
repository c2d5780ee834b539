#include "shell/core/plugins/plugins.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "runtime/runtime.hpp"
#include "shell/core/plugins/file_system.hpp"
#include "shell/core/plugins/opener.hpp"
#include "shell/core/plugins/scope_match.hpp"
#include "shell/headless/headless.hpp"
#include "tests/support/folder_swapper.hpp"

namespace vt::shell::plugins {
namespace {

namespace fs = std::filesystem;

// The page origin the profile below grants besides the local one.
constexpr std::string_view kPageHost = "cp.test";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

// ---------------------------------------------------------------- matching

TEST(PluginsMatch, CoversTheWholeTextCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"http://*", "http://a/b?c#d", true},
      {"http://*", "http://", true},
      {"http://*", "https://a", false},
      {"http://*", "HTTP://a", false},
      {"http://*", " http://a", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"*.example", "a/.b.example", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[ab]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a]x", "bx", true},
      {"[!a]x", "ax", false},
      {"a[", "a[", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(PluginsMatch, MatchesSegmentsAndTakesFoldersLiterally) {
  const PathVars vars = {{"W", {"/ws"}}, {"ODD", {"/we*rd"}}, {"EMPTY", {}}};
  struct Case {
    const char* pattern;
    const char* target;
    bool match;
  };
  const Case cases[] = {
      {"**", "/", true},
      {"**", "/a/b", true},
      {"$W/**", "/ws", true},
      {"$W/**", "/ws/a/b", true},
      {"$W/**", "/ws2/a", false},
      {"$W/**", "/w", false},
      {"$W/**", "/", false},
      {"$EMPTY/**", "/ws", false},
      {"$NOPE/**", "/ws", false},
      {"$ODD/**", "/weXrd/a", false},
      {"$ODD/**", "/we*rd/a", true},
      {"/tmp/*.txt", "/tmp/a.txt", true},
      {"/tmp/*.txt", "/tmp/d/a.txt", false},
      {"/tmp/**/x", "/tmp/x", true},
      {"/tmp/**/x", "/tmp/a/b/x", true},
      {"/tmp/**/x", "/tmp/a/b/y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_pattern_match(c.pattern, c.target, vars), c.match) << c.pattern << " ~ " << c.target;
  }
}

// ---------------------------------------------------------------- fixture

// A throwaway profile: Downloads, a workspace, the data root with a
// workspace registered inside it, the configuration folder, the sidecar,
// granted as an application would grant them (see access() below).
class PluginsProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(fs::temp_directory_path()) / ("vt-plugins-" + std::to_string(::getpid()));
    fs::remove_all(root);
    home = root / "home";
    downloads = home / "Downloads";
    workspace = root / "ws";
    data = home / ".vt-data";
    config = home / ".config" / "veltrano-client";
    sidecar = root / "sidecar";
    for (const auto& d : {downloads, workspace, data / "ws-inside", config, sidecar, root / "outside"}) {
      fs::create_directories(d);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("VT_DATA_ROOT", data.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  PathVarsFn folders() const {
    return [this] {
      return PathVars{{"DOWNLOADS", {downloads}},
                      {"WORKSPACE", {workspace, data / "ws-inside"}},
                      {"DATA", {data}},
                      {"CONFIG", {config}},
                      {"SIDECAR", {sidecar}}};
    };
  }

  fs::path root, home, downloads, workspace, data, config, sidecar;
};

TEST_F(PluginsProfile, CanonicalTargetResolvesLinksAndRefusesDanglingOnes) {
  fs::create_directory_symlink(root / "outside", workspace / "out");
  fs::create_symlink(root / "nowhere", workspace / "dangling");
  fs::create_symlink(workspace / "loop", workspace / "loop");
  struct Case {
    fs::path given;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {workspace / "a.txt", workspace / "a.txt"},
      {workspace / "x" / ".." / "y" / "." / "z", workspace / "y" / "z"},
      {workspace / "new" / "deeper" / "f", workspace / "new" / "deeper" / "f"},
      {workspace / "out" / "f", root / "outside" / "f"},
      {workspace / "out" / ".." / "f", workspace / "f"},  // lexical first, and the write goes there
      {fs::path(workspace.string() + "/"), workspace},
      {workspace / "dangling", std::nullopt},
      {workspace / "dangling" / "f", std::nullopt},
      {workspace / "loop", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = canonical_target(c.given.string());
    if (c.want) {
      ASSERT_TRUE(r) << c.given << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.given;
    } else {
      EXPECT_FALSE(r) << c.given;
    }
  }
  auto rel = canonical_target("some/relative");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->is_absolute());
}

TEST_F(PluginsProfile, OpenableTargetRefusesProgramsAndLaunchers) {
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms rwx = rw | fs::perms::owner_exec;
  write(downloads / "report.pdf", "%PDF-1.4");
  write(downloads / "photo.png", "\x89PNG");
  write(downloads / "tool",
        "\x7f"
        "ELF\x02\x01",
        rwx);
  write(downloads / "elf-no-x.bin",
        "\x7f"
        "ELF\x02\x01");
  write(downloads / "run.sh", "#!/bin/sh\necho hi\n");
  write(downloads / "notes.txt", "plain", rwx);
  write(downloads / "app.desktop", "[Desktop Entry]\nExec=sh\n");
  write(downloads / "App.DESKTOP", "[Desktop Entry]\nExec=sh\n");
  fs::create_symlink(downloads / "run.sh", downloads / "harmless.pdf");
  fs::create_symlink(downloads / "report.pdf", downloads / "launch.desktop");
  fs::create_symlink(downloads / "app.desktop", downloads / "innocent.txt");
  fs::create_symlink(downloads / "gone", downloads / "dangling.pdf");
  fs::create_directory(downloads / "folder.desktop");
  fs::create_directory_symlink(downloads / "folder.desktop", downloads / "to-folder");
  write(downloads / "short", "#");
  write(downloads / "empty", "");
  ASSERT_EQ(::mkfifo((downloads / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool openable;
  };
  const Case cases[] = {
      {"report.pdf", true},     {"photo.png", true},       {"", true},                   // the folder itself
      {"short", true},          {"empty", true},           {"sub/../report.pdf", true},  // lexical first
      {"folder.desktop", true}, {"to-folder", true},                                     // a folder is no launcher
      {"tool", false},          {"elf-no-x.bin", false},   {"run.sh", false},
      {"notes.txt", false},     {"app.desktop", false},    {"App.DESKTOP", false},
      {"harmless.pdf", false},  {"launch.desktop", false}, {"innocent.txt", false},
      {"pipe", false},          {"missing.pdf", false},    {"dangling.pdf", false},
  };
  for (const Case& c : cases) {
    auto r = opener::openable_target((downloads / c.name).string());
    EXPECT_EQ(r.has_value(), c.openable) << c.name << ": " << (r ? r->string() : r.error());
  }
  // The target handed over is the one judged: links resolved.
  EXPECT_EQ(opener::openable_target((downloads / "to-folder").string()), downloads / "folder.desktop");
  // A file that cannot be read cannot be judged (root reads it regardless).
  write(downloads / "locked.pdf", "%PDF", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_FALSE(opener::openable_target((downloads / "locked.pdf").string()));
  }
}

// What a page of the window "main" may do, local or from kPageHost: the
// plugins' default sets, any path to open (the program check still holds),
// files to write below Downloads and the workspaces but never in the data
// or configuration folders.
ShellContext access() {
  auto path = [](const char* p) { return Json{{"path", p}}; };
  Capability cap;
  cap.identifier = "pages";
  cap.windows = {"main"};
  cap.origins = {CapabilityOrigin::local(), CapabilityOrigin::matching("https://" + std::string(kPageHost) + "/*")};
  cap.grants = {Grant::plain("core:default"), Grant::plain("dialog:default"), Grant::plain("opener:default"),
                Grant::scoped("opener:allow-open-path", Scope{{path("**")}, {}}),
                Grant::scoped("fs:allow-file-writing", Scope{{path("$DOWNLOADS/**"), path("$WORKSPACE/**")},
                                                             {path("$DATA/**"), path("$CONFIG/**")}})};
  Manifests manifests = shell_manifests();
  auto r = resolve_capabilities(manifests, std::vector<Capability>{cap});
  if (!r) throw std::runtime_error(r.error());
  ShellContext ctx;
  ctx.authority = Authority(std::move(r->access), std::move(r->scopes), std::move(manifests));
  return ctx;
}

// That profile in the headless shell with the real plugins.
class HeadlessApp {
 public:
  explicit HeadlessApp(PathVarsFn folders) {
    Builder b;
    for (auto& p : default_plugins(rt_, std::move(folders))) b.plugin(std::move(p));
    auto be = std::make_unique<headless::HeadlessBackend>();
    backend_ = be.get();
    auto app = b.build(access(), std::move(be));
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(*app));
    loop_ = std::thread([this] { app_->run({}); });
  }
  ~HeadlessApp() {
    app_->handle().exit();
    loop_.join();
  }
  std::expected<Json, Json> call(const std::string& cmd, Json args, const std::string& page = control_plane(),
                                 const std::string& window = "main") {
    return backend_->page_invoke_from(window, page, cmd, std::move(args));
  }
  headless::ScriptedServices& services() { return backend_->scripted(); }
  static std::string control_plane() { return "https://" + std::string(kPageHost) + "/app"; }

 private:
  Runtime rt_{1, 1};  // the commands' blocking calls; outlives the shell
  headless::HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread loop_;
};

// ---------------------------------------------------------------- opener

TEST_F(PluginsProfile, OpenUrlPermitsFourSchemesAndNoProgram) {
  HeadlessApp app(folders());
  struct Case {
    const char* url;
    const char* with;
    const char* refusal;  // nullptr: opened
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", nullptr, nullptr},
      {"http://example.org/", nullptr, nullptr},
      {"mailto:someone@example.org", nullptr, nullptr},
      {"tel:+123456", nullptr, nullptr},
      {"file:///etc/passwd", nullptr, "Not allowed to open url file:///etc/passwd"},
      {"ftp://example.org/x", nullptr, "Not allowed to open url ftp://example.org/x"},
      {"javascript:alert(1)", nullptr, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://example.org/", nullptr, "Not allowed to open url HTTPS://example.org/"},
      {"https://bad host/", nullptr, "Not allowed to open url https://bad host/"},
      {"https://example.org/", "firefox", "Not allowed to open url https://example.org/ with firefox"},
  };
  std::vector<std::string> opened;
  for (const Case& c : cases) {
    Json args{{"url", c.url}};
    if (c.with) args["with"] = c.with;
    auto r = app.call("opener.open_url", args);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), Json(c.refusal));
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().dump();
      opened.push_back(c.url);
    }
  }
  // The local start page has the same reach.
  ASSERT_TRUE(app.call("opener.open_url", Json{{"url", "tel:1"}}, "vtapp://localhost/index.html"));
  opened.push_back("tel:1");
  std::vector<std::string> recorded;
  for (const auto& call : app.services().calls()) {
    EXPECT_EQ(call.what, "open_url");
    recorded.push_back(call.arg);
  }
  EXPECT_EQ(recorded, opened);
}

TEST_F(PluginsProfile, OpenPathOpensDocumentsAndRefusesPrograms) {
  write(downloads / "report.pdf", "%PDF-1.4");
  write(downloads / "run.sh", "#!/bin/sh\n");
  write(downloads / "tool",
        "\x7f"
        "ELF",
        fs::perms::owner_all);
  write(downloads / "app.desktop", "[Desktop Entry]\n");
  HeadlessApp app(folders());
  auto open = [&](const fs::path& p, const char* with = nullptr) {
    Json args{{"path", p.string()}};
    if (with) args["with"] = with;
    return app.call("opener.open_path", args);
  };
  EXPECT_TRUE(open(downloads / "report.pdf"));
  EXPECT_TRUE(open(downloads));
  EXPECT_TRUE(open(downloads / "sub" / ".." / "report.pdf"));
  for (const char* name : {"run.sh", "tool", "app.desktop"}) {
    auto r = open(downloads / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), Json("Not allowed to open path " + (downloads / name).string()));
  }
  auto with = open(downloads / "report.pdf", "evince");
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), Json("Not allowed to open path " + (downloads / "report.pdf").string() + " with evince"));

  std::vector<std::string> recorded;
  for (const auto& call : app.services().calls()) recorded.push_back(call.what + " " + call.arg);
  const std::string doc = (downloads / "report.pdf").string();
  EXPECT_EQ(recorded,
            (std::vector<std::string>{"open_path " + doc, "open_path " + downloads.string(), "open_path " + doc}));
}

TEST_F(PluginsProfile, RevealShowsTheItemItself) {
  write(downloads / "report.pdf", "%PDF");
  fs::create_symlink(downloads / "report.pdf", workspace / "link.pdf");
  HeadlessApp app(folders());
  ASSERT_TRUE(app.call("opener.reveal", Json{{"path", (workspace / "link.pdf").string()}}));
  ASSERT_TRUE(app.call("opener.reveal", Json{{"path", "/"}}));
  auto calls = app.services().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "reveal");
  EXPECT_EQ(calls[0].arg, (workspace / "link.pdf").string());
  EXPECT_EQ(calls[1].arg, "/");
}

// ---------------------------------------------------------------- file system

TEST_F(PluginsProfile, WriteFileReachesDownloadsAndWorkspacesOnly) {
  fs::create_directory_symlink(root / "outside", downloads / "escape");
  fs::create_symlink(root / "outside" / "new.txt", downloads / "dangling.txt");
  fs::create_directory_symlink(downloads, workspace / "to-downloads");
  HeadlessApp app(folders());
  struct Case {
    fs::path target;
    bool permitted;
  };
  const Case cases[] = {
      {downloads / "a.txt", true},
      {workspace / "deep" / ".." / "b.txt", true},
      {workspace / "to-downloads" / "c.txt", true},  // a link into another allowed folder
      {data / "config.json", false},
      {data / "ws-inside" / "d.txt", false},  // a workspace inside the data root: deny wins
      {config / "config.json", false},
      {sidecar / "helper.py", false},
      {downloads / ".." / ".bashrc", false},
      {downloads / ".." / ".config" / "autostart" / "x.desktop", false},
      {downloads / "escape" / "e.txt", false},
      {downloads / "dangling.txt", false},
      {root / "outside" / "f.txt", false},
      {fs::path("relative.txt"), false},
      {fs::path("/etc/passwd"), false},
  };
  for (const Case& c : cases) {
    auto r = app.call("fs.write_file", Json{{"path", c.target.string()}, {"data", "hello"}});
    if (c.permitted) {
      ASSERT_TRUE(r) << c.target << ": " << r.error().dump();
      auto written = canonical_target(c.target.string());
      ASSERT_TRUE(written);
      EXPECT_EQ(read_all(*written), "hello") << c.target;
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error(), Json("forbidden path: " + c.target.string()));
    }
  }
  EXPECT_FALSE(fs::exists(root / "outside" / "e.txt"));
  EXPECT_FALSE(fs::exists(root / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
}

// Downloads/real exchanged with a link to a folder outside every scope
// while a page writes into it, by both commands: what was judged inside is
// written there or not at all.
TEST_F(PluginsProfile, AFolderSwappedForALinkAfterTheCheckIsNeverWrittenThrough) {
  fs::create_directories(downloads / "real");
  HeadlessApp app(folders());
  constexpr int kCalls = 400;
  int written = 0;
  {
    test::FolderSwapper swapper(downloads / "real", root / "outside");
    for (int i = 0; i < kCalls; ++i) {
      const std::string p = (downloads / "real" / ("w" + std::to_string(i))).string();
      if (i % 2 == 0) {
        written += app.call("fs.write_file", Json{{"path", p}, {"data", "x"}}) ? 1 : 0;
        continue;
      }
      auto rid = app.call("fs.open", Json{{"path", p}});
      if (!rid) continue;
      ++written;
      ASSERT_TRUE(app.call("fs.write", Json{{"rid", *rid}, {"data", "x"}, {"close", true}}));
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_GT(written, 0);
  for (const auto& e : fs::directory_iterator(root / "outside")) ADD_FAILURE() << "written outside: " << e.path();
}

TEST_F(PluginsProfile, WriteFileModesAndPayloads) {
  HeadlessApp app(folders());
  const fs::path f = downloads / "m.bin";
  const std::string p = f.string();
  ASSERT_TRUE(app.call("fs.write_file", Json{{"path", p}, {"data", Json::array({0, 255})}}));
  EXPECT_EQ(read_all(f), std::string("\0\xff", 2));
  ASSERT_TRUE(app.call("fs.write_file", Json{{"path", p}, {"data", "ab"}, {"append", true}}));
  EXPECT_EQ(read_all(f), std::string("\0\xff"
                                     "ab",
                                     4));
  ASSERT_TRUE(app.call("fs.write_file", Json{{"path", p}, {"data", "x"}}));
  EXPECT_EQ(read_all(f), "x");

  auto exists = app.call("fs.write_file", Json{{"path", p}, {"data", "y"}, {"createNew", true}});
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().get<std::string>().starts_with("failed to open " + p + ": ")) << exists.error();
  auto missing =
      app.call("fs.write_file", Json{{"path", (downloads / "none.txt").string()}, {"data", "y"}, {"create", false}});
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(downloads / "none.txt"));

  for (const Json& bad :
       {Json{{"path", p}}, Json{{"path", p}, {"data", Json::array({1, 256})}},
        Json{{"path", p}, {"data", Json::array({-1})}}, Json{{"path", p}, {"data", 7}}, Json{{"data", "a"}},
        Json{{"path", 5}, {"data", "a"}}, Json{{"path", p}, {"data", "a"}, {"append", "yes"}}}) {
    auto r = app.call("fs.write_file", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid args for fs.write_file: ")) << r.error();
  }
  EXPECT_EQ(read_all(f), "x");
}

TEST_F(PluginsProfile, OpenWriteAndCloseAHandle) {
  HeadlessApp app(folders());
  const fs::path f = workspace / "stream.txt";
  auto rid = app.call("fs.open", Json{{"path", f.string()}});
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(rid->is_number_unsigned());
  auto n = app.call("fs.write", Json{{"rid", *rid}, {"data", "one "}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, Json(4));
  ASSERT_TRUE(app.call("fs.write", Json{{"rid", *rid}, {"data", Json::array({'t', 'w', 'o'})}, {"close", true}}));
  EXPECT_EQ(read_all(f), "one two");
  auto after = app.call("fs.write", Json{{"rid", *rid}, {"data", "three"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Json("unknown file handle " + rid->dump()));

  auto refused = app.call("fs.open", Json{{"path", (config / "config.json").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Json("forbidden path: " + (config / "config.json").string()));
  EXPECT_FALSE(fs::exists(config / "config.json"));
}

TEST_F(PluginsProfile, OpenHandlesStopAtTheLimit) {
  HeadlessApp app(folders());
  std::vector<Json> rids;
  for (std::size_t i = 0; i < file_system::kMaxOpenFiles; ++i) {
    auto r = app.call("fs.open", Json{{"path", (downloads / ("f" + std::to_string(i))).string()}});
    ASSERT_TRUE(r) << i << ": " << r.error();
    rids.push_back(*r);
  }
  auto over = app.call("fs.open", Json{{"path", (downloads / "over").string()}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Json("too many open files (at most 64)"));
  ASSERT_TRUE(app.call("fs.write", Json{{"rid", rids[0]}, {"data", ""}, {"close", true}}));
  EXPECT_TRUE(app.call("fs.open", Json{{"path", (downloads / "over").string()}}));
}

// FIFOs (no reader) in Downloads and a workspace: every open and write of
// one is refused at once (its type is checked before and after the open), more of them than the pool has threads, and a
// page write behind them is still answered.
TEST_F(PluginsProfile, AFifoIsRefusedAtOnceAndHoldsNoThread) {
  const fs::path fifos[] = {downloads / "pipe", workspace / "pipe"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  HeadlessApp app(folders());
  std::vector<std::pair<std::string, std::future<std::expected<Json, Json>>>> calls;
  for (int i = 0; i < 9; ++i) {
    const fs::path& f = fifos[i % 2];
    const std::string cmd = i % 3 == 0 ? "fs.open" : "fs.write_file";
    Json args{{"path", f.string()}, {"data", "x"}};
    if (i % 4 == 1) args["append"] = true;
    calls.emplace_back(cmd + " " + f.string(),
                       std::async(std::launch::async, [&app, cmd, args] { return app.call(cmd, args); }));
  }
  auto later = std::async(std::launch::async, [&] {
    return app.call("fs.write_file", Json{{"path", (downloads / "after.txt").string()}, {"data", "ok"}});
  });
  bool all_answered = true;
  for (auto& [what, f] : calls) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << what << " was never answered";
      all_answered = false;
      continue;
    }
    auto r = f.get();
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().get<std::string>().starts_with("failed to open ")) << what << ": " << r.error();
  }
  const bool later_answered = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(later_answered) << "a later write was never answered";
  if (!all_answered || !later_answered) {
    // A reader on each lets the stuck opens end, so the test itself ends.
    for (const auto& f : fifos) ::close(::open(f.c_str(), O_RDONLY | O_NONBLOCK));
    for (auto& [what, f] : calls) f.wait();
  }
  ASSERT_TRUE(later.get());
  EXPECT_EQ(read_all(downloads / "after.txt"), "ok");
  for (const auto& f : fifos) EXPECT_TRUE(fs::is_fifo(f)) << f;
}

TEST_F(PluginsProfile, AnotherWindowNeverReachesTheScopeCheck) {
  HeadlessApp app(folders());
  auto r = app.call("fs.write_file", Json{{"path", (downloads / "a.txt").string()}, {"data", "x"}},
                    HeadlessApp::control_plane(), "main2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Json("Command fs.write_file not allowed by ACL"));
  EXPECT_FALSE(fs::exists(downloads / "a.txt"));
}

// ---------------------------------------------------------------- dialog

TEST_F(PluginsProfile, DialogsAnswerFromTheServices) {
  HeadlessApp app(folders());
  app.services().queue_message_answer(1);
  auto pressed = app.call(
      "dialog.message",
      Json{{"message", "更新？"}, {"title", "Veltrano"}, {"kind", "warning"}, {"buttons", {"稍后", "立即更新"}}});
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(*pressed, Json(1));
  auto dismissed = app.call("dialog.message", Json{{"message", "hi"}});
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(*dismissed, Json(nullptr));
  auto bad_kind = app.call("dialog.message", Json{{"message", "hi"}, {"kind", "fatal"}});
  EXPECT_FALSE(bad_kind);

  app.services().queue_path_answer(workspace);
  auto folder = app.call("dialog.open", Json{{"directory", true}, {"title", "选择文件夹"}});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, Json(workspace.string()));
  app.services().queue_path_answer(std::nullopt);
  auto cancelled = app.call("dialog.save", Json{{"defaultPath", (downloads / "x.txt").string()}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Json(nullptr));

  std::vector<std::string> what;
  for (const auto& c : app.services().calls()) what.push_back(c.what);
  EXPECT_EQ(what, (std::vector<std::string>{"message", "message", "pick_folder", "pick_save_file"}));
}

}  // namespace
}  // namespace vt::shell::plugins
