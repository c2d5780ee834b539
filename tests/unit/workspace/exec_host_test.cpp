// The exec host with a stand-in sidecar: its token, its command line, and
// starting and stopping its tree.
#include "src/workspace/exec_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/keeper.hpp"
#include "platform/process.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/proc_job.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Entry = test::LogCapture::Entry;

// As the client does at start-up, before any thread exists.
[[maybe_unused]] const bool kKeeperStarted = platform::start_job_keeper_at(VT_JOB_KEEPER_PROGRAM).has_value();

using Seen = test::SeenProcess;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The lines of the application's own target, in order.
std::vector<std::string> lib_lines(log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : test::LogCapture::get().entries()) {
    if (e.target == client::target::lib && e.level == level) out.push_back(e.text);
  }
  return out;
}

class ExecHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stand_in_ = std::make_unique<test::StandInSidecar>();
    // The tests' own sidecar, not the process-wide cell another test may
    // have settled first.
    sidecar_ = sidecar_paths_in(stand_in_->dir());
  }
  static void TearDownTestSuite() {
    terminate_shell_job();  // hosts a later start replaced without a stop
    sidecar_.reset();
    stand_in_.reset();
  }

  ExecHost() : tmp_(make_tmp()), data_(tmp_ / "a" / "b" / "exec"), data_env_("VT_EXEC_DATA_DIR", data_.string()) {
    test::LogCapture::get().clear();
  }
  ~ExecHost() override {
    (void)stop_exec_host();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  static fs::path make_tmp() {
    std::string tmpl = (fs::temp_directory_path() / "vt-exec-host-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return fs::canonical(tmpl);
  }

  // The launcher's record once it is written.
  nlohmann::json record_of(std::uint32_t pid) {
    std::optional<nlohmann::json> rec;
    EXPECT_TRUE(test::eventually(
        [&] {
          rec = test::StandInSidecar::launcher_record(data_, static_cast<int>(pid));
          return rec.has_value();
        },
        20s))
        << "no record of the launcher " << pid;
    return rec.value_or(nlohmann::json::object());
  }

  std::string token() const { return test::read_text(data_ / "exec_host.token"); }

  static Result<std::uint32_t> start() { return start_exec_host_with(sidecar_); }

  static std::unique_ptr<test::StandInSidecar> stand_in_;
  static std::optional<SidecarPaths> sidecar_;
  fs::path tmp_;
  fs::path data_;
  test::ScopedEnv data_env_;
};

std::unique_ptr<test::StandInSidecar> ExecHost::stand_in_;
std::optional<SidecarPaths> ExecHost::sidecar_;

TEST(ExecHostToken, FortyEightLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = make_exec_host_token();
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->size(), 48u);
    EXPECT_TRUE(lower_hex(*t)) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(ExecHost, StartHandsTheHostItsTokenThroughTheFileAndTheEnvironmentOnly) {
  auto pid = start();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(exec_host_pid(), *pid);

  EXPECT_EQ(mode_of(data_), 0700u) << "the data folder, made with its parents";
  const fs::path file = data_ / "exec_host.token";
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string t = token();
  EXPECT_EQ(t.size(), 48u) << "no line end";
  EXPECT_TRUE(lower_hex(t));

  auto rec = record_of(*pid);
  EXPECT_EQ(rec["pid"], *pid);
  // In a PID namespace of its own the host is told its parent there, the
  // reaper, which is 1 to it; else the client's own number.
  const bool own_namespace = platform::available_tree_form() == platform::TreeForm::Sealed;
  const std::string parent = own_namespace ? "1" : std::to_string(::getpid());
  EXPECT_EQ(rec["argv"], (nlohmann::json{stand_in_->dir() / "launch_exec_host.py", "--data-dir", data_.string(),
                                         "--parent-pid", parent}));
  if (own_namespace) {
    EXPECT_EQ(rec["ppid"], 1);
  }
  EXPECT_EQ(rec["token_matches_file"], true);
  EXPECT_EQ(rec["token_file_mode"], 0600);
  EXPECT_FALSE(platform::env_get("VT_EXEC_TOKEN").has_value()) << "the client's own environment never holds it";

  EXPECT_EQ(
      lib_lines(log::Level::Info),
      (std::vector<std::string>{"[runtime] 已注入执行宿主访问令牌（本机排障可读：" + file.string() + "）",
                                "[runtime] 执行宿主已启动 pid=" + std::to_string(*pid) + " data=" + data_.string()}));
  EXPECT_EQ(test::LogCapture::get().count(t), 0u) << "the token is in no log line";
}

TEST_F(ExecHost, StopEndsTheHostsTreeBeforeItReturnsAndASecondStopFindsNothing) {
  auto pid = start();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  auto rec = record_of(*pid);
  const Seen host(static_cast<int>(*pid));
  const Seen grandchild(rec["grandchild_pid"].get<int>());
  ASSERT_FALSE(host.gone());
  ASSERT_FALSE(grandchild.gone());
  test::LogCapture::get().clear();

  EXPECT_EQ(stop_exec_host(), *pid);
  EXPECT_TRUE(host.gone());
  EXPECT_TRUE(grandchild.gone());
  EXPECT_EQ(exec_host_pid(), 0u);
  EXPECT_EQ(lib_lines(log::Level::Info),
            (std::vector<std::string>{"[runtime] 已停止执行宿主 pid=" + std::to_string(*pid)}));

  test::LogCapture::get().clear();
  EXPECT_EQ(stop_exec_host(), 0u);
  EXPECT_TRUE(test::LogCapture::get().entries().empty()) << "nothing recorded, nothing logged";
}

TEST_F(ExecHost, AStopThenAStartGivesANewHostAndANewToken) {
  auto first = start();
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string first_token = token();
  record_of(*first);
  ASSERT_EQ(stop_exec_host(), *first);

  auto second = start();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(exec_host_pid(), *second);
  const std::string second_token = token();
  EXPECT_EQ(second_token.size(), 48u);
  EXPECT_NE(second_token, first_token);
  EXPECT_EQ(record_of(*second)["token_matches_file"], true);
}

TEST_F(ExecHost, ASecondStartLeavesTheFirstRunningAndAStopEndsOnlyTheSecond) {
  auto first = start();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto first_rec = record_of(*first);
  auto second = start();
  ASSERT_TRUE(second.has_value()) << second.error();
  auto second_rec = record_of(*second);
  EXPECT_EQ(exec_host_pid(), *second);
  const Seen a(static_cast<int>(*first)), b(static_cast<int>(*second));
  const Seen a_grandchild(first_rec["grandchild_pid"].get<int>());
  const Seen b_grandchild(second_rec["grandchild_pid"].get<int>());
  ASSERT_FALSE(b_grandchild.gone());

  EXPECT_EQ(stop_exec_host(), *second);
  EXPECT_TRUE(b.gone());
  EXPECT_TRUE(b_grandchild.gone());
  EXPECT_FALSE(a.gone()) << "the first host is not this stop's";
  EXPECT_FALSE(a_grandchild.gone());
  EXPECT_EQ(stop_exec_host(), 0u);
  EXPECT_FALSE(a.gone());
}

TEST_F(ExecHost, FailuresBeforeTheHostRuns) {
  auto none = start_exec_host_with(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "sidecar 未初始化");
  EXPECT_FALSE(fs::exists(tmp_ / "a")) << "nothing is created";

  test::write_text(tmp_ / "a", "a file where the folder goes");
  auto blocked = start();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "创建数据目录失败: Not a directory (os error 20)");
  fs::remove(tmp_ / "a");

  auto broken = sidecar_paths_in(tmp_ / "no-sidecar");
  auto unstartable = start_exec_host_with(broken);
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_EQ(unstartable.error(), "启动失败: No such file or directory (os error 2)");
  EXPECT_EQ(token().size(), 48u) << "the token file stays as written";
  EXPECT_EQ(exec_host_pid(), 0u);
}

// A link planted at the runtime folder's name is refused before the host
// starts: its token is never written where the link points, nor read from there.
TEST_F(ExecHost, ALinkAtTheRuntimeFolderIsRefusedAndTheTokenStaysInside) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "exec_host.token", "planted-token");
  fs::create_directories(data_.parent_path());
  fs::create_directory_symlink(outside, data_);
  auto refused = start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("创建数据目录失败: 数据目录 " + data_.string() +
                                          " 无法使用（不是文件夹或是链接，已拒绝）："))
      << refused.error();
  EXPECT_EQ(test::read_text(outside / "exec_host.token"), "planted-token");
  EXPECT_EQ(current_exec_host_token(), std::nullopt);
  EXPECT_EQ(exec_host_pid(), 0u);
}

TEST_F(ExecHost, TryStartLogsItsFailure) {
  test::write_text(tmp_ / "a", "a file where the folder goes");
  try_start_exec_host(sidecar_);
  EXPECT_EQ(lib_lines(log::Level::Warn),
            (std::vector<std::string>{
                "[runtime] 拉起执行宿主失败（将回退系统运行时）: 创建数据目录失败: Not a directory (os error 20)"}));
  EXPECT_EQ(exec_host_pid(), 0u);
}

TEST_F(ExecHost, AnUnwritableTokenFileStillStartsTheHostWithItsToken) {
  fs::create_directories(data_ / "exec_host.token");  // a folder: the rename over it fails
  fs::permissions(data_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  auto pid = start();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(mode_of(data_), 0700u) << "a wider folder made earlier is narrowed";
  auto warn = lib_lines(log::Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("[runtime] 写 exec_host.token 失败（宿主仍会启动）: ")) << warn[0];
  auto rec = record_of(*pid);
  EXPECT_EQ(rec["token_matches_file"], false);
  EXPECT_EQ(
      lib_lines(log::Level::Info),
      (std::vector<std::string>{"[runtime] 执行宿主已启动 pid=" + std::to_string(*pid) + " data=" + data_.string()}));
}

}  // namespace
}  // namespace vt::workspace
