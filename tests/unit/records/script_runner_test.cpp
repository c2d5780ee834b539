// The script runner against the system's python: both pipes drained
// together, arguments passed as given, refusals before a spawn, and a time
// limit that ends the script's whole tree.
#include "src/records/script_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

class ScriptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = test::system_program("python3");
    if (python_.empty()) GTEST_SKIP() << "no python3";
  }
  // A bound on every run, far above what one needs: a runner that stalls
  // fails here instead of hanging the suite.
  Result<ScriptOutput> run(const std::string& code, std::vector<std::string> extra = {},
                           std::optional<std::chrono::milliseconds> limit = 60s) {
    ScriptRun r;
    r.program = python_;
    r.args = {"-c", code};
    r.args.insert(r.args.end(), extra.begin(), extra.end());
    r.failure_text = "执行失败：{}";
    r.time_limit = limit;
    return Runtime::global().block_on(run_script(Runtime::global(), std::move(r)));
  }

  fs::path python_;
  test::TempHome home_;
};

TEST_F(ScriptRunner, BothStreamsAreDrainedTogether) {
  // Far more than a pipe holds, on both streams in turn: a runner that
  // read one stream to its end first would stall.
  const std::string code =
      "import sys\n"
      "for i in range(8):\n"
      "    sys.stderr.write('e' * 262144); sys.stderr.flush()\n"
      "    sys.stdout.write('o' * 131072); sys.stdout.flush()\n"
      "sys.stdout.write('\\n{\"done\": true}\\n')\n"
      "sys.exit(3)\n";
  auto r = run(code);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.size(), 8u * 131072 + 16);
  EXPECT_TRUE(r->out.ends_with("\n{\"done\": true}\n"));
  EXPECT_EQ(r->err, std::string(8u * 262144, 'e'));
  EXPECT_FALSE(r->err_cut);
  EXPECT_EQ(r->exit_code, 3);
}

TEST_F(ScriptRunner, ArgumentsInputAndEnvironmentAreTheClientsOwn) {
  test::ScopedEnv marker("VT_RUNNER_MARKER", "m 1");
  const std::vector<std::string> odd = {"$(echo hi)", "a; b", "'q' \"q\"", "", "*", "\xe4\xb8\xad"};
  auto r =
      run("import json, os, sys\n"
          "print(json.dumps({'args': sys.argv[1:], 'stdin': sys.stdin.read(), "
          "'marker': os.environ.get('VT_RUNNER_MARKER'), 'cwd': os.getcwd()}))\n",
          odd);
  ASSERT_TRUE(r.has_value()) << r.error();
  Json got = Json::parse(r->out);
  EXPECT_EQ(got["args"], Json(odd));
  EXPECT_EQ(got["stdin"], "");
  EXPECT_EQ(got["marker"], "m 1");
  EXPECT_EQ(got["cwd"], fs::current_path().string());
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ScriptRunner, ExitStatusIsReportedNotJudged) {
  struct Case {
    const char* code;
    std::optional<int> exit_code;
    const char* out;
  } cases[] = {
      {"print('x')", 0, "x\n"},
      {"import sys; print('y'); sys.exit(7)", 7, "y\n"},
      {"import os, sys; print('z'); sys.stdout.flush(); os.kill(os.getpid(), 9)", std::nullopt, "z\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.code);
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.code;
    EXPECT_EQ(r->out, c.out) << c.code;
  }
}

TEST_F(ScriptRunner, ArgumentsTheKernelWouldRefuseFailWithTheCallersText) {
  const std::string print_len = "import sys; print(len(sys.argv[1]))";
  auto at_limit = run(print_len, {std::string(kMaxArgStrlen - 1, 'a')});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->out, std::to_string(kMaxArgStrlen - 1) + "\n");

  struct Case {
    std::string arg;
    int err;
  } cases[] = {
      {std::string(kMaxArgStrlen, 'a'), E2BIG},
      {std::string(1 << 20, 'a'), E2BIG},
      {std::string("a\0b", 3), EINVAL},
  };
  for (const auto& c : cases) {
    auto r = run(print_len, {c.arg});
    ASSERT_FALSE(r.has_value()) << c.arg.size();
    EXPECT_EQ(r.error(), "执行失败：" + os_error_text(c.err));
  }

  ScriptRun missing;
  missing.program = home_.path() / "no-python";
  missing.failure_text = "校验执行失败：{}";
  auto r = Runtime::global().block_on(run_script(Runtime::global(), std::move(missing)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "校验执行失败：" + os_error_text(ENOENT));
}

TEST_F(ScriptRunner, ATimeLimitEndsTheWholeTree) {
  // The script starts a grandchild, writes both numbers whole (by rename)
  // and waits; the limit leaves time to get that far on a busy machine.
  const fs::path pids = home_.path() / "pids.json";
  const std::string code =
      "import json, os, subprocess, sys, time\n"
      "g = subprocess.Popen(['sleep', '600'])\n"
      "open(sys.argv[1] + '.part', 'w').write(json.dumps([os.getpid(), g.pid]))\n"
      "os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
      "print('waiting', flush=True)\n"
      "time.sleep(600)\n";
  auto r = run(code, {pids.string()}, 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "执行失败：运行超时（>3000 ms），已终止");
  ASSERT_TRUE(fs::exists(pids)) << "the script did not start within the limit";
  Json both = Json::parse(test::read_text(pids));
  for (const auto& pid : both) {
    test::SeenProcess seen(pid.get<int>());
    EXPECT_TRUE(test::eventually([&] { return seen.gone(); }, 30s)) << pid;
  }
}

}  // namespace
}  // namespace vt::records
