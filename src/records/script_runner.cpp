#include "src/records/script_runner.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/child_output.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace vt::records {

namespace {

std::string fill(std::string_view text, std::string_view reason) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, reason);
  return out;
}

// What execve would refuse for one argument: too long for the kernel, or a
// NUL that would silently cut it short.
std::optional<int> refused_argument(const ScriptRun& run) {
  auto bad = [](std::string_view s) -> std::optional<int> {
    if (s.size() >= kMaxArgStrlen) return E2BIG;
    if (s.find('\0') != std::string_view::npos) return EINVAL;
    return std::nullopt;
  };
  if (auto e = bad(run.program.native())) return e;
  for (const auto& a : run.args) {
    if (auto e = bad(a)) return e;
  }
  return std::nullopt;
}

}  // namespace

// g++ 12 reports this coroutine's own frame as freed by a mismatched
// operator delete once it awaits the collection (a false report: the
// awaitable frame base allocates and frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<ScriptOutput>> run_script(Runtime& rt, ScriptRun run) {
  if (auto err = refused_argument(run)) co_return fail(fill(run.failure_text, os_error_text(*err)));

  platform::SpawnSpec launch;
  launch.program = run.program.string();
  launch.args = std::move(run.args);
  launch.env = platform::env_snapshot();
  launch.stdin_mode = platform::Stdio::Null;
  launch.stdout_mode = platform::Stdio::Pipe;
  launch.stderr_mode = platform::Stdio::Pipe;
  auto start = [&launch] { return platform::spawn(launch); };
  auto started = co_await rt.run_blocking(std::move(start));
  if (!started) co_return fail(fill(run.failure_text, started.error().text()));
  platform::Child child = std::move(*started);

  platform::CollectOptions collecting;
  collecting.keep = kScriptOutputCap;
  collecting.time_limit = run.time_limit;
  platform::CollectedRun got = co_await platform::collect_child(child, std::move(collecting));
  // Dropping a child that still runs ends its whole tree and waits for it:
  // blocking work, done on the pool.
  auto drop = [&child] { child = platform::Child(); };
  co_await rt.run_blocking(std::move(drop));

  if (got.timed_out) {
    co_return fail(fill(run.failure_text, fmt::format("运行超时（>{} ms），已终止", run.time_limit->count())));
  }
  if (!got.status) co_return fail(fill(run.failure_text, got.status.error().text()));
  if (got.out.over(kScriptOutputCap)) {
    co_return fail(fill(run.failure_text, fmt::format("标准输出超过 {} 字节", kScriptOutputCap)));
  }
  ScriptOutput out;
  out.out = std::move(got.out.head);
  out.err = std::move(got.err.head);
  out.err_cut = got.err.over(kScriptOutputCap);
  out.exit_code = got.status->code;
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vt::records
