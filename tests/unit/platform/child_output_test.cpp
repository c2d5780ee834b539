// A child's output and exit collected as events: streams kept up to the
// keep and counted past it, input written, the exit awaited after the
// streams have ended, and the time limit.
#include "platform/child_output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace vt::platform {
namespace {

using namespace std::chrono_literals;

TEST(CollectChild, StreamsInputExitAndTimeLimit) {
  struct Case {
    const char* what;
    std::string script;
    std::string input;
    std::size_t keep;
    std::optional<std::chrono::milliseconds> limit;
    bool timed_out;
    std::optional<int> code;
    std::string out, err;
    std::uint64_t out_total;
  };
  const Case cases[] = {
      {"both streams, cut at the keep", "printf abcdef; printf xy >&2; exit 3", "", 4, 60s, false, 3, "abcd", "xy", 6},
      {"more than a pipe holds on each", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", "", 8, 60s, false, 0,
       std::string(8, '\0'), std::string(8, '\0'), 300000},
      {"input written, then closed", "cat", "fed\n", 64, std::nullopt, false, 0, "fed\n", "", 4},
      // The streams end first; the exit comes after them, on the input's end.
      {"exit after the streams", "exec >&- 2>&-; read x; exit 4", "go\n", 64, 60s, false, 4, "", "", 0},
      {"streams closed, still running", "exec >&- 2>&-; exec sleep 100", "", 64, 100ms, true, std::nullopt, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", c.script};
    s.env = {{"PATH", "/usr/bin:/bin"}};
    s.stdin_mode = c.input.empty() ? Stdio::Null : Stdio::Pipe;
    s.stdout_mode = Stdio::Pipe;
    s.stderr_mode = Stdio::Pipe;
    auto child = spawn(s);
    ASSERT_TRUE(child.has_value()) << child.error().describe();
    CollectOptions o;
    o.keep = c.keep;
    o.input = c.input;
    o.time_limit = c.limit;
    CollectedRun r = Runtime::global().block_on(collect_child(*child, o));
    EXPECT_EQ(r.timed_out, c.timed_out);
    if (!c.timed_out) {
      ASSERT_TRUE(r.status.has_value()) << r.status.error().describe();
      EXPECT_EQ(r.status->code, c.code);
    }
    EXPECT_EQ(r.out.head, c.out);
    EXPECT_EQ(r.err.head, c.err);
    EXPECT_EQ(r.out.total, c.out_total);
    EXPECT_EQ(r.out.over(c.keep), c.out_total > c.keep);
    if (c.timed_out) {
      ASSERT_TRUE(child->kill().has_value());
      EXPECT_EQ(child->wait()->signal, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace vt::platform
