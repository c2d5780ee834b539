// Program runs: the checks of the request, what is started and where, the
// streams, the time limit, and the sandbox job around each run.
#include "src/workspace/exec_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/job.hpp"
#include "platform/keeper.hpp"
#include "platform/path_model.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// As the client does at start-up, before any thread exists: the job keeper,
// and SIGPIPE ignored.
[[maybe_unused]] const bool kOpsKeeperStarted = platform::start_job_keeper_at(VT_JOB_KEEPER_PROGRAM).has_value();
[[maybe_unused]] const bool kPipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const std::string kNotFound = "No such file or directory (os error 2)";

// The grant flow's view of the application: a profile folder of the test's,
// every existing folder a valid root, no audit kept. Questions are answered
// through the store, as the watcher would.
class TestHostEnv final : public host::HostEnv {
 public:
  explicit TestHostEnv(fs::path home) : home_(std::move(home)) {}
  std::optional<fs::path> home_dir() const override { return home_; }
  std::string app_name() const override { return "veltrano"; }
  std::vector<std::string> sandbox_rules() const override { return {}; }
  host::RootCheck validate_grant_root(const std::vector<std::string>& candidates) const override {
    host::RootCheck out;
    for (const auto& c : candidates) {
      if (auto real = platform::canonical_existing(c)) out.accepted.push_back(*real);
    }
    return out;
  }
  void append_audit(const nlohmann::json&) const override {}
  host::GrantSwitches grant_switches() const override { return {}; }
  void ask_grant_native(const host::PendingGrantView&, std::function<void(bool)>) const override {}

 private:
  fs::path home_;
};

fs::path make_temp(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return fs::canonical(tmpl);
}

std::vector<std::string> argv_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

// Any process whose arguments hold `marker`.
bool any_process_with(const std::string& marker) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& a : argv_of(name)) {
      if (a == marker) return true;
    }
  }
  return false;
}

// A `sleep` argument no other run uses, to find what a run left behind.
std::string marker(int n) { return "100." + std::to_string(::getpid()) + std::to_string(10 + n); }

class ExecRun : public ::testing::Test {
 protected:
  ExecRun() : ws_(make_temp("vt-exec-ws")), home_(make_temp("vt-exec-home")) {
    static std::atomic<int> pages{0};
    page_ = "exec-test-" + std::to_string(pages++);
    roots_.set(page_, ws_.string());
  }
  ~ExecRun() override {
    std::error_code ec;
    fs::remove_all(ws_, ec);
    fs::remove_all(home_, ec);
  }

  GrantGate gate() { return GrantGate{&store_, env_}; }

  std::future<Result<Json>> start(Json params) {
    if (params.is_object() && !params.contains("page")) params["page"] = page_;
    return boost::asio::co_spawn(
        rt_.context(), exec_run(std::move(params), gate(), ExecEnvironment{&sidecar_, &rules_, form_, &rt_, &roots_}),
        boost::asio::use_future);
  }
  Result<Json> run(Json params) { return start(std::move(params)).get(); }
  // The script through sh, the reply's result (or a failure of the test).
  Json sh(const std::string& script, Json extra = Json::object()) {
    extra["program"] = "sh";
    extra["args"] = Json::array({"-c", script});
    auto r = run(std::move(extra));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
  }

  fs::path ws_, home_;
  std::string page_;
  ManualClock clock_;
  host::GrantStore store_{clock_};
  std::shared_ptr<TestHostEnv> env_ = std::make_shared<TestHostEnv>(home_);
  Runtime rt_{2, 2};
  std::optional<SidecarPaths> sidecar_;
  client::SandboxRules rules_;
  platform::TreeForm form_ = platform::TreeForm::Sealed;
  client::PageRoots roots_;  // the fixture's own: no other test's pages
};

// --- The request's checks -----------------------------------------------------

TEST_F(ExecRun, ProgramChecksRefuseInOrderWithTheirTexts) {
  const std::string list =
      "python, python3, py, node, node.exe, bash, sh, cmd, cmd.exe, powershell, powershell.exe, pwsh, echo, cat, dir, "
      "ls, type, rpa";
  const std::string path_text = "program 只能是程序名，不能含路径（用内置运行时或系统 PATH）：";
  const std::string ws_text = "program 不能包含空白字符（请用 args 传参）";
  struct Case {
    Json program;  // null: absent
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "缺少 program 参数"},
      {5, "缺少 program 参数"},
      {"", "缺少 program 参数"},
      {"   ", "缺少 program 参数"},
      {"\u3000\t", "缺少 program 参数"},
      {" python", ws_text},
      {"python\n", ws_text},
      {"py\u00a0thon", ws_text},
      {"sh\u2028", ws_text},
      {"./sh", path_text + "./sh"},
      {"/bin/sh", path_text + "/bin/sh"},
      {"C:\\python", path_text + "C:\\python"},
      {"python.exe", "program 不在白名单: python.exe（允许: " + list + "）"},
      {"Perl", "program 不在白名单: Perl（允许: " + list + "）"},
      {"shh", "program 不在白名单: shh（允许: " + list + "）"},
      {"hs\u202Eperl", "program 不在白名单: hs\\u202Eperl（允许: " + list + "）"},  // shown, not drawn reversed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.dump());
    Json params = Json::object();
    if (!c.program.is_null()) params["program"] = c.program;
    auto r = run(params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(ExecRun, APageWithoutRootIsRefusedFirst) {
  auto r = run(Json{{"page", "exec-test-no-root"}, {"program", "perl"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "客户端未配置工作区路径（page=exec-test-no-root）");
  for (Json params : {Json::array({1}), Json(Json::object({{"page", ""}, {"program", "sh"}})),
                      Json(Json::object({{"page", 3}, {"program", "sh"}}))}) {
    r = run(params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "客户端未配置工作区路径（page=default）") << params.dump();
  }
}

TEST(ExecTimeout, RuleOfTheLimit) {
  struct Case {
    Json timeout;  // discarded: absent
    std::uint64_t want;
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), 60},
      {0, 1},
      {1, 1},
      {5, 5},
      {600, 600},
      {601, 600},
      {5000, 600},
      {Json(std::uint64_t{18446744073709551615ull}), 600},
      {-5, 60},
      {2.5, 60},
      {3.0, 60},
      {"5", 60},
      {true, 60},
      {nullptr, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.dump());
    Json params = Json::object();
    if (!c.timeout.is_discarded()) params["timeout"] = c.timeout;
    EXPECT_EQ(effective_timeout(params), c.want);
  }
  EXPECT_EQ(effective_timeout(json::parse(R"({"timeout": 7})").value()), 7u);
  EXPECT_EQ(effective_timeout(json::parse(R"({"timeout": -0})").value()), 1u);
}

// --- What is started ----------------------------------------------------------

TEST(ExecResolve, NamesMapToTheSidecarRuntimesOrStayAsGiven) {
  test::StandInSidecar full;
  test::StandInSidecar bare({.node = false, .rpa = false});
  const auto with = sidecar_paths_in(full.dir());
  const auto without = sidecar_paths_in(bare.dir());
  auto node_is_folder = sidecar_paths_in(bare.dir());
  node_is_folder.node_exe = bare.dir() / "python";
  const std::vector<std::string> args{"a", ""};
  struct Case {
    const char* name;
    std::optional<SidecarPaths> sidecar;
    std::string program;
    ResolvedProgram want;
  };
  const Case cases[] = {
      {"no sidecar: python by name", std::nullopt, "python", {"python", args}},
      {"no sidecar: rpa is bare node", std::nullopt, "RPA", {"node", args}},
      {"no sidecar: py by name", std::nullopt, "py", {"py", args}},
      {"python", with, "Python", {with.python_exe.string(), args}},
      {"python3", with, "python3", {with.python_exe.string(), args}},
      {"py", with, "PY", {with.python_exe.string(), args}},
      {"python.exe", with, "python.exe", {with.python_exe.string(), args}},
      {"node", with, "node", {with.node_exe.string(), args}},
      {"node.exe", with, "NODE.exe", {with.node_exe.string(), args}},
      {"rpa puts the script first", with, "rpa", {with.node_exe.string(), {with.rpa_script().string(), "a", ""}}},
      {"other names in the list's spelling", with, "Bash", {"bash", args}},
      {"missing node", without, "node", {"node", args}},
      {"node that is a folder", node_is_folder, "node", {"node", args}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_program(c.program, args, c.sidecar), c.want);
  }
}

TEST(ExecResolve, RpaWithoutItsPartsWarnsOnlyWhenASidecarExists) {
  auto& log = test::LogCapture::get();
  test::StandInSidecar no_script({.node = true, .rpa = false});
  const auto paths = sidecar_paths_in(no_script.dir());
  log.clear();
  EXPECT_EQ(resolve_program("rpa", {"x"}, std::nullopt), (ResolvedProgram{"node", {"x"}}));
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(resolve_program("rpa", {"x"}, paths), (ResolvedProgram{"node", {"x"}}));
  auto lines = log.entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, kExecOpsTarget);
  EXPECT_EQ(lines[0].text, "[rpa] 虚拟程序不可用（node=" + paths.node_exe.string() +
                               " cli=" + paths.rpa_script().string() + "）→ 回退裸 node");
}

TEST(ExecResolve, PathSearchTakesAbsoluteEntriesOnly) {
  const fs::path tmp = make_temp("vt-exec-path");
  auto program = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_text(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  program(tmp / "a" / "tool");
  program(tmp / "b" / "tool");
  fs::create_directories(tmp / "c" / "tool");    // a folder of that name
  test::write_text(tmp / "d" / "tool", "text");  // not executable
  fs::create_directories(tmp / "ws" / "bin");
  program(tmp / "ws" / "bin" / "tool");
  fs::create_symlink(tmp / "ws" / "bin" / "tool", tmp / "link");
  const std::string a = (tmp / "a").string(), b = (tmp / "b").string(), c = (tmp / "c").string(),
                    d = (tmp / "d").string(), ws = (tmp / "ws").string(), wsbin = (tmp / "ws" / "bin").string();
  const std::vector<std::string> never{ws};
  struct Case {
    std::string path_var;
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {a + ":" + b, "tool", a + "/tool"},
      {b + "/:" + a, "tool", b + "/tool"},
      {"::" + c + ":" + d + ":" + b, "tool", b + "/tool"},
      {"a:b:.", "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {wsbin + ":" + b, "tool", b + "/tool"},          // an entry into the workspace is passed over
      {tmp.string() + ":" + b, "link", std::nullopt},  // as is a link that leads there
      {a, "", std::nullopt},
      {a, "..", std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path_var + " " + cs.name);
    EXPECT_EQ(find_on_path(cs.name, cs.path_var, never), cs.want);
  }
  EXPECT_EQ(find_on_path("tool", wsbin), wsbin + "/tool") << "nothing passed over without folders";
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST_F(ExecRun, APlantedPythonIsNeverRun) {
  // The workspace holds "python" at its top, in a relative PATH entry, and in
  // an absolute one inside it; the client's PATH names all three and nothing
  // else.
  for (const fs::path& p : {ws_ / "python", ws_ / "relbin" / "python", ws_ / "abs" / "python"}) {
    fs::create_directories(p.parent_path());
    test::write_text(p, "#!/bin/sh\necho planted\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  test::ScopedEnv path("PATH", "relbin::.:" + (ws_ / "abs").string());
  for (const char* program : {"python", "PYTHON"}) {
    auto r = run(Json{{"program", program}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("启动进程失败(") + program + "): " + kNotFound);
  }
}

TEST_F(ExecRun, SidecarRuntimesRun) {
  test::StandInSidecar stand_in;
  sidecar_ = sidecar_paths_in(stand_in.dir());
  test::ScopedEnv path("PATH", "/nonexistent");  // nothing else to find
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"python3", {"-c", "print(6 * 7)"}, "42\n"},
      {"Python", {"-c", "import sys; print(sys.argv[1:])", "x"}, "['x']\n"},
      {"node", {"-e", "console.log(1 + 1)"}, "2\n"},
      {"rpa", {"open", "", "b c"}, "[\"open\",\"\",\"b c\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = run(Json{{"program", c.program}, {"args", c.args}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["stdout"], c.want) << (*r)["stderr"];
    EXPECT_EQ((*r)["exit_code"], 0);
  }
}

// --- The run --------------------------------------------------------------------

TEST_F(ExecRun, ExitCodeAndBothStreamsInByteOrder) {
  Json r = sh("echo hi; echo err >&2; exit 3");
  EXPECT_EQ(json::dump(r),
            R"({"cwd":")" + ws_.string() + R"(","exit_code":3,"stderr":"err\n","stdout":"hi\n","truncated":false})");
}

TEST_F(ExecRun, ExitCodes) {
  struct Case {
    std::string script;
    int want;
  };
  const Case cases[] = {
      {"exit 0", 0}, {"exit 255", 255}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(sh(c.script)["exit_code"], c.want);
  }
}

TEST_F(ExecRun, ANameInAnyCaseRunsTheProgramOfTheListsSpelling) {
  const std::pair<std::string, Json> cases[] = {
      {"SH", Json::array({"-c", "echo ok"})}, {"ECHO", Json::array({"ok"})}, {"Ls", Json::array({"-d", "."})}};
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program);
    auto r = run(Json{{"program", program}, {"args", args}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["exit_code"], 0);
    EXPECT_FALSE((*r)["stdout"].get<std::string>().empty());
  }
}

TEST_F(ExecRun, AnArgumentWithANulIsRefusedBeforeAnythingStarts) {
  const std::string m = marker(5);
  auto r = run(Json{{"program", "sh"}, {"args", Json::array({"-c", "sleep " + m, std::string("rm\0 -rf", 7), "b"})}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "启动进程失败(sh): 参数 3 含 NUL 字符（Invalid argument (os error 22)）");
  EXPECT_FALSE(any_process_with(m));
}

TEST_F(ExecRun, ArgumentsThatAreNoStringsAreEmpty) {
  auto r =
      run(Json{{"program", "sh"}, {"args", Json::array({"-c", "printf '[%s]' \"$@\"", "zero", 5, "mid", nullptr})}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["stdout"], "[][mid][]");
  r = run(Json{{"program", "echo"}, {"args", "not a list"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["stdout"], "\n");
}

TEST_F(ExecRun, StandardInput) {
  struct Case {
    const char* name;
    Json stdin_value;  // discarded: absent
    std::string want;
  };
  // The first line tells the null device from a pipe.
  const Case cases[] = {
      {"absent: the null device", Json(Json::value_t::discarded), "/dev/null\n"},
      {"null: an empty pipe", nullptr, "pipe\n"},
      {"a number: an empty pipe", 5, "pipe\n"},
      {"a text, then the end", "abc", "pipe\nabc"},
      {"UTF-8 bytes as they are", "中\n", "pipe\n中\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = Json::object();
    if (!c.stdin_value.is_discarded()) extra["stdin"] = c.stdin_value;
    Json r = sh("t=$(readlink /proc/self/fd/0); case $t in pipe:*) echo pipe;; *) echo $t;; esac; cat", extra);
    EXPECT_EQ(r["stdout"], c.want);
  }
}

TEST_F(ExecRun, InputTheProgramNeverReadsCannotHoldTheRun) {
  const std::string big(4 << 20, 'x');
  Json r = sh("exit 4", Json{{"stdin", big}});
  EXPECT_EQ(r["exit_code"], 4);
  // Neither reading nor ending: the time limit ends the write too.
  auto t = run(Json{{"program", "sh"}, {"args", {"-c", "sleep " + marker(1)}}, {"stdin", big}, {"timeout", 1}});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "执行超时（>1s）");
}

TEST_F(ExecRun, TimeLimitEndsEverythingTheRunStarted) {
  const std::string m = marker(2);
  auto r = run(Json{{"program", "sh"}, {"args", {"-c", "sleep " + m + " & echo x"}}, {"timeout", 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "执行超时（>1s）");
  EXPECT_TRUE(test::eventually([&] { return !any_process_with(m); }, 5s)) << "the background sleep is left";
}

// What a program does to its reaper cannot keep the run past its time
// limit, nor anything it started past the run, in either form of the job.
TEST_F(ExecRun, TheProgramCannotOutliveItsRunWhateverItDoesToItsReaper) {
  struct Case {
    const char* name;
    std::string script;   // `M`: the marker's sleep
    bool fallback_holds;  // the fallback form's limits: see README
  };
  const Case cases[] = {
      {"kill -9 $PPID", "sleep M & kill -9 $PPID; sleep 100", false},
      {"kill -STOP $PPID", "sleep M & kill -STOP $PPID; sleep 100", true},
      {"kill -9 -1", "[ \"$PPID\" = 1 ] || exit 9; kill -9 -1; sleep M & sleep 100", false},
      {"setsid double fork", "(setsid sleep M &); sleep 100", true},
  };
  int n = 10;
  for (auto form : {platform::TreeForm::Sealed, platform::TreeForm::Shared}) {
    form_ = form;
    for (const auto& c : cases) {
      if (form == platform::TreeForm::Shared && !c.fallback_holds) continue;
      SCOPED_TRACE(std::string(form == platform::TreeForm::Sealed ? "namespace, " : "fallback, ") + c.name);
      const std::string m = marker(n++);
      std::string script = c.script;
      script.replace(script.find('M'), 1, m);
      auto reply = start(Json{{"program", "sh"}, {"args", {"-c", script}}, {"timeout", 1}});
      // Bounded only so that a fault fails the test instead of hanging it.
      ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "no answer";
      auto r = reply.get();
      ASSERT_FALSE(r.has_value()) << json::dump(*r);
      EXPECT_EQ(r.error(), "执行超时（>1s）");
      EXPECT_TRUE(test::eventually([&] { return !any_process_with(m); }, 10s)) << "outlived the run";
    }
  }
}

TEST_F(ExecRun, LeftoversEndWithTheRunWithOrWithoutTheRules) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "rules on" : "rules off");
    rules_ = client::SandboxRules{};
    rules_.enabled = enabled;
    const std::string m = marker(enabled ? 3 : 4);
    // The background sleep holds neither stream: the run ends at once.
    Json r = sh("sleep " + m + " >/dev/null 2>&1 & echo started");
    EXPECT_EQ(r["stdout"], "started\n");
    EXPECT_TRUE(test::eventually([&] { return !any_process_with(m); }, 5s));
  }
}

TEST_F(ExecRun, OutputAtTheCapAndOnePast) {
  auto bytes = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a"; };
  Json at = sh(bytes(kOutputCap));
  EXPECT_EQ(at["stdout"], std::string(kOutputCap, 'a'));
  EXPECT_EQ(at["truncated"], false);

  Json past = sh(bytes(kOutputCap + 1) + "; echo little >&2");
  EXPECT_EQ(past["stdout"], std::string(kOutputCap, 'a') + "\n...[输出已截断]");
  EXPECT_EQ(past["stderr"], "little\n");
  EXPECT_EQ(past["truncated"], true);

  Json err = sh(bytes(3 * kOutputCap) + " >&2; echo out");
  EXPECT_EQ(err["stdout"], "out\n");
  EXPECT_EQ(err["stderr"], std::string(kOutputCap, 'a') + "\n...[输出已截断]");
  EXPECT_EQ(err["truncated"], true);
}

TEST_F(ExecRun, OutputThatIsNoUtf8KeepsTheRest) {
  Json r = sh("printf 'a\\377b\\344\\270c'; printf '\\351' >&2");
  EXPECT_EQ(r["stdout"], "a\uFFFDb\uFFFD\uFFFDc");
  EXPECT_EQ(r["stderr"], "\uFFFD");
}

TEST(ExecCap, CutsAtCharacterBoundaries) {
  const std::string a(kOutputCap, 'a');
  const std::string marker_text(kTruncatedMarker);
  const std::string zhong = "中";  // three bytes
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t total;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"empty", "", 0, "", false},
      {"exactly the cap", a, kOutputCap, a, false},
      {"one past", a + "b", kOutputCap + 1, a + marker_text, true},
      {"a character the cut splits goes whole", a.substr(2) + zhong, kOutputCap + 1, a.substr(2) + marker_text, true},
      {"a character ending at the cut stays", a.substr(3) + zhong + "b", kOutputCap + 1,
       a.substr(3) + zhong + marker_text, true},
      {"an invalid sequence at the cut is replaced", a.substr(1) + "\xE4\x41\x41", kOutputCap + 2,
       a.substr(1) + "\uFFFD" + marker_text, true},
      {"only the head was kept", a + "bbbb", 1ull << 40, a + marker_text, true},
      {"invalid bytes in the middle", "x\xFF\xC3y", 4, "x\uFFFD\uFFFDy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = cap_output(c.head, c.total);
    EXPECT_EQ(out.text, c.want);
    EXPECT_EQ(out.truncated, c.truncated);
  }
}

TEST_F(ExecRun, TheChildSeesNoVtVariable) {
  test::ScopedEnv token("VT_EXEC_TOKEN", "0123456789abcdef0123456789abcdef0123456789abcdef");
  test::ScopedEnv dev("VT_DEV", "1");
  test::ScopedEnv keep("EXEC_TEST_KEEP", "kept");
  Json r = sh("env");
  const std::string out = "\n" + r["stdout"].get<std::string>();
  EXPECT_EQ(out.find("\nVT_"), std::string::npos) << out;
  EXPECT_EQ(out.find("0123456789abcdef"), std::string::npos);
  EXPECT_NE(out.find("\nEXEC_TEST_KEEP=kept\n"), std::string::npos) << "the rest of the environment is passed";
}

// --- The working folder ---------------------------------------------------------

TEST_F(ExecRun, WorkingFolder) {
  fs::create_directories(ws_ / "sub");
  test::write_text(ws_ / "f.txt", "x");
  struct Case {
    Json cwd;  // discarded: absent
    std::optional<std::string> ran_in;
    std::string error;
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), ws_.string(), ""},
      {"  \u3000", ws_.string(), ""},
      {5, ws_.string(), ""},
      {"sub", (ws_ / "sub").string(), ""},
      {" sub/ ", (ws_ / "sub").string(), ""},
      {(ws_ / "sub").string(), (ws_ / "sub").string(), ""},
      {"f.txt", std::nullopt, "工作目录不存在或不是目录: " + (ws_ / "f.txt").string()},
      {"nope", std::nullopt, "工作目录不存在或不是目录: " + (ws_ / "nope").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.dump());
    Json params{{"program", "sh"}, {"args", {"-c", "pwd -P"}}};
    if (!c.cwd.is_discarded()) params["cwd"] = c.cwd;
    auto r = run(params);
    if (c.ran_in) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)["cwd"], *c.ran_in);
      EXPECT_EQ((*r)["stdout"], *c.ran_in + "\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ExecRun, ARootThatIsGoneIsInvalid) {
  const std::string gone = (ws_ / "gone").string();
  roots_.set(page_, gone);
  auto r = run(Json{{"program", "sh"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "工作区路径无效: " + gone);
}

TEST_F(ExecRun, AFolderOutsideIsAskedForExec) {
  const fs::path outside = make_temp("vt-exec-outside");
  for (auto verdict : {host::GrantVerdict::Deny, host::GrantVerdict::AllowOnce}) {
    auto f = start(Json{{"program", "sh"}, {"args", {"-c", "pwd -P"}}, {"cwd", outside.string()}});
    ASSERT_TRUE(test::eventually([&] { return store_.grant_queue_len() == 1; }, 5s));
    auto q = store_.peek_pending_grant();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->op, host::GrantOp::Exec);
    EXPECT_EQ(q->path, outside.string());
    ASSERT_TRUE(store_.answer_grant(q->id, verdict).has_value());
    auto r = f.get();
    if (verdict == host::GrantVerdict::Deny) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(
          r.error(),
          fmt::format("用户未授权访问 {}（已明确【拒绝】该位置的{}）。请立即停止本次操作并询问用户，不要换路径或方式"
                      "继续重试——再次尝试将被直接拒绝。",
                      outside.string(), host::op_label(host::GrantOp::Exec)));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)["stdout"], outside.string() + "\n");
    }
  }
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A working folder reached through a link in the workspace is judged where
// the link leads: refused while nothing covers that place, run there once
// the user has granted it for the session.
TEST_F(ExecRun, AWorkingFolderThroughALinkIsJudgedWhereItLeads) {
  const fs::path outside = make_temp("vt-exec-link-outside");
  fs::create_directory_symlink(outside, ws_ / "to-outside");
  auto r = run(Json{{"program", "sh"}, {"args", {"-c", "pwd -P"}}, {"cwd", "to-outside"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "路径超出工作区范围: to-outside");
  store_.merge_session_grant(outside.string(), host::GrantOp::Exec);
  r = run(Json{{"program", "sh"}, {"args", {"-c", "pwd -P"}}, {"cwd", "to-outside"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["stdout"], outside.string() + "\n");
  EXPECT_EQ(store_.grant_queue_len(), 0u);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// How long the swap tests go on for their condition: a bound, not a wait.
constexpr int kMaxSwapRuns = 100000;

TEST_F(ExecRun, AWorkingFolderSwappedForALinkOutsideNeverRunsThere) {
  // The working folder and a link to a folder outside trade places over and
  // over while runs start: each run starts in the folder or fails, never
  // outside without a question.
  const fs::path outside = make_temp("vt-exec-swap-outside");
  test::write_text(outside / "outside-marker", "x");
  fs::create_directories(ws_ / "sub");
  test::write_text(ws_ / "sub" / "inside-marker", "x");
  fs::create_directory_symlink(outside, ws_ / "swap");
  const fs::path sub = ws_ / "sub", swap = ws_ / "swap";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) (void)::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  // A question about the link's target is refused as it comes.
  std::thread refuser([&] {
    while (!done.load()) {
      if (auto q = store_.peek_pending_grant()) (void)store_.answer_grant(q->id, host::GrantVerdict::Deny);
      std::this_thread::yield();
    }
  });
  int inside = 0, outside_runs = 0;
  // At least 200 runs, and on until one has started inside: a loaded
  // machine may hold the swap on one side for many runs.
  for (int i = 0; i < 200 || (inside == 0 && i < kMaxSwapRuns); ++i) {
    auto r = run(Json{{"program", "ls"}, {"cwd", "sub"}});
    if (!r) continue;
    const std::string out = (*r)["stdout"].get<std::string>();
    if (out.find("outside-marker") != std::string::npos) ++outside_runs;
    if (out.find("inside-marker") != std::string::npos) ++inside;
  }
  done = true;
  swapper.join();
  refuser.join();
  EXPECT_EQ(outside_runs, 0) << "runs that started in the folder outside";
  EXPECT_GT(inside, 0);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// The workspace root itself and a link to a folder outside trade places
// while runs start, with and without a working folder: each run starts in
// the root as it was set or is refused, never outside.
TEST_F(ExecRun, ARootExchangedForALinkNeverRunsOutside) {
  const fs::path outside = make_temp("vt-exec-root-outside");
  test::write_text(outside / "outside-marker", "x");
  fs::create_directories(outside / "sub");
  const fs::path real = ws_ / "real";
  fs::create_directories(real / "sub");
  test::write_text(real / "inside-marker", "x");
  roots_.set(page_, real.string());
  constexpr int kRuns = 200;
  int inside = 0, outside_runs = 0;
  {
    test::FolderSwapper swapper(real, outside);
    // At least kRuns, and on until the swapper has swapped and a run has
    // started inside: a loaded machine may hold either side for many runs.
    for (int i = 0; i < kRuns || ((inside == 0 || swapper.swaps() == 0) && i < kMaxSwapRuns); ++i) {
      Json params{{"program", "sh"}, {"args", {"-c", "ls . ..; pwd -P"}}};
      if (i % 2 == 1) params["cwd"] = "sub";
      auto r = run(std::move(params));
      if (!r) continue;
      const std::string out = (*r)["stdout"].get<std::string>();
      if (out.find("outside-marker") != std::string::npos) ++outside_runs;
      if (out.find("inside-marker") != std::string::npos) ++inside;
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_EQ(outside_runs, 0) << "runs that started outside";
  EXPECT_GT(inside, 0);
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A root replaced by a link for good refuses every run, as the file
// methods refuse it.
TEST_F(ExecRun, ARootReplacedByALinkRefusesEveryRun) {
  const fs::path outside = make_temp("vt-exec-root-gone");
  fs::create_directories(outside / "sub");
  const fs::path real = ws_ / "real";
  fs::create_directories(real / "sub");
  roots_.set(page_, real.string());
  fs::rename(real, ws_ / "moved");
  fs::create_directory_symlink(outside, real);
  const std::string refusal =
      "工作区目录已被替换或移走：" + real.string() + " 已不是设置时的目录，不会跟随访问；请重新设置工作区";
  for (const Json& cwd : {Json(nullptr), Json("sub"), Json((real / "sub").string())}) {
    SCOPED_TRACE(cwd.dump());
    Json params{{"program", "sh"}, {"args", {"-c", "pwd -P"}}};
    if (!cwd.is_null()) params["cwd"] = cwd;
    auto r = run(std::move(params));
    ASSERT_FALSE(r.has_value()) << (*r)["stdout"];
    EXPECT_EQ(r.error(), refusal);
  }
  EXPECT_EQ(store_.grant_queue_len(), 0u) << "nothing is asked about a root that is refused";
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// --- The sandbox job --------------------------------------------------------------

// A limit as the shell's ulimit prints it: KiB for data, seconds for CPU.
std::string shown_limit(int resource, std::uint64_t unit) {
  rlimit l{};
  ::getrlimit(resource, &l);
  return l.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(l.rlim_cur / unit);
}

TEST_F(ExecRun, TheRulesLimitsReachTheRun) {
  // Well above what the client's own memory is: the job judges a child
  // before its exec too, when it is still a copy of the client.
  rules_.max_memory_mb = 2048;
  rules_.max_cpu_secs = 7;
  EXPECT_EQ(sh("ulimit -d; ulimit -t")["stdout"], "2097152\n7\n");
  rules_.enabled = false;
  EXPECT_EQ(sh("ulimit -d; ulimit -t")["stdout"],
            shown_limit(RLIMIT_DATA, 1024) + "\n" + shown_limit(RLIMIT_CPU, 1) + "\n");
}

TEST_F(ExecRun, TheProcessLimitEndsWhatGoesBeyondIt) {
  if (platform::job_limits_held_by_system()) GTEST_SKIP() << "the cgroup refuses the fork instead";
  rules_.max_processes = 1;
  // Both sleeps go beyond one process and are killed, the oldest (the
  // shell) is left; without the limit the run would end at the time limit.
  Json r = sh("sleep 30 & sleep 30 & wait; echo done", Json{{"timeout", 20}});
  EXPECT_EQ(r["stdout"], "done\n");
}

// Runs of `sh -c` for one page on a runtime of one worker and one pool
// thread, so a run that holds either shows in the next one.
class OneThreadRuns {
 public:
  explicit OneThreadRuns(const std::string& page) : page_(page), ws_(make_temp("vt-" + page)) {
    client::set_page_root(page_, ws_.string());
  }
  ~OneThreadRuns() {
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  std::future<Result<Json>> start(const std::string& script, int timeout,
                                  platform::TreeForm form = platform::TreeForm::Sealed) {
    Json params{{"page", page_}, {"program", "sh"}, {"args", {"-c", script}}, {"timeout", timeout}};
    return boost::asio::co_spawn(
        rt_.context(), exec_run(params, GrantGate{&store_, env_}, ExecEnvironment{&none_, &rules_, form, &rt_}),
        boost::asio::use_future);
  }

 private:
  std::string page_;
  fs::path ws_;
  ManualClock clock_;
  host::GrantStore store_{clock_};
  std::shared_ptr<TestHostEnv> env_ = std::make_shared<TestHostEnv>(ws_);
  std::optional<SidecarPaths> none_;
  client::SandboxRules rules_;
  Runtime rt_{1, 1};
};

TEST(ExecRuntime, AStoppedReaperHoldsNoPoolThreadPastTheTimeLimit) {
  // One pool thread: a run whose end waited without limit would keep it,
  // and the next run could not start. The fallback form, where a program
  // can stop its reaper.
  OneThreadRuns runs("exec-test-stop");
  const std::string m = marker(30);
  auto stopped = runs.start("sleep " + m + " & kill -STOP $PPID; sleep 100", 1, platform::TreeForm::Shared);
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "no answer";
  auto r = stopped.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "执行超时（>1s）");
  auto next = runs.start("echo next", 30, platform::TreeForm::Shared);
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready) << "the pool thread is still held";
  auto n = next.get();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ((*n)["stdout"], "next\n");
  EXPECT_TRUE(test::eventually([&] { return !any_process_with(m); }, 10s));
}

TEST(ExecRuntime, ARunHoldsNoWorker) {
  // One worker for both runs: the first waits for a file the second makes.
  OneThreadRuns runs("exec-test-worker");
  auto waiter = runs.start("while [ ! -e go ]; do sleep 0.01; done; echo went", 30);
  auto maker = runs.start("touch go", 30);
  auto made = maker.get();
  ASSERT_TRUE(made.has_value()) << made.error();
  auto waited = waiter.get();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ((*waited)["stdout"], "went\n");
}

}  // namespace
}  // namespace vt::workspace
