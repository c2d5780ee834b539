#include "src/records/script_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"

namespace vt::records {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Descriptor = asio::posix::stream_descriptor;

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

struct Capture {
  std::string bytes;
  bool over = false;  // more came than kScriptOutputCap
};

// Reads to the end; what lies past the cap is read and dropped, so the
// script never blocks on a full pipe.
asio::awaitable<void> drain(Descriptor& d, Capture& c) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::size_t keep = std::min(n, kScriptOutputCap - c.bytes.size());
    c.bytes.append(buf.data(), keep);
    if (keep < n) c.over = true;
    if (ec) co_return;
  }
}

// The exit arrives over the reaper's socket, which the child does not hand
// out: looked at with short pauses once both streams have ended, when the
// script has almost always exited already.
asio::awaitable<SysResult<platform::ExitStatus>> reap(platform::Child& child) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    auto st = child.try_wait();
    if (!st) co_return std::unexpected(st.error());
    if (*st) co_return **st;
    pause.expires_after(delay);
    co_await pause.async_wait(asio::use_awaitable);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

struct Streams {
  Descriptor out;
  Descriptor err;
  Capture out_cap, err_cap;
};

asio::awaitable<SysResult<platform::ExitStatus>> collect(Streams& s, platform::Child& child) {
  co_await (drain(s.out, s.out_cap) && drain(s.err, s.err_cap));
  co_return co_await reap(child);
}

asio::awaitable<void> expire(asio::steady_timer& t) {
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

using Outcome = std::variant<SysResult<platform::ExitStatus>, std::monostate>;

// The streams raced against the deadline on one strand: the operators run
// their operands side by side, and the group's shared state must never be
// touched by two threads of a multi-threaded executor at once.
asio::awaitable<Outcome> collect_until(Streams& s, platform::Child& child, asio::steady_timer& deadline) {
  co_return co_await (collect(s, child) || expire(deadline));
}

}  // namespace

asio::awaitable<Result<ScriptOutput>> run_script(ScriptRun run) {
  if (auto err = refused_argument(run)) co_return fail(fill(run.failure_text, os_error_text(*err)));

  platform::SpawnSpec launch;
  launch.program = run.program.string();
  launch.args = std::move(run.args);
  launch.env = platform::env_snapshot();
  launch.stdin_mode = platform::Stdio::Null;
  launch.stdout_mode = platform::Stdio::Pipe;
  launch.stderr_mode = platform::Stdio::Pipe;
  auto start = [&launch] { return platform::spawn(launch); };
  auto started = co_await Runtime::global().run_blocking(std::move(start));
  if (!started) co_return fail(fill(run.failure_text, started.error().text()));
  platform::Child child = std::move(*started);

  auto ex = co_await asio::this_coro::executor;
  Streams s{Descriptor(ex, child.take_stdout().release()), Descriptor(ex, child.take_stderr().release()), {}, {}};
  SysResult<platform::ExitStatus> status = std::unexpected(SysError{"wait", ECHILD, {}});
  bool timed_out = false;
  if (run.time_limit) {
    asio::steady_timer deadline(ex, *run.time_limit);
    auto racing = asio::co_spawn(asio::make_strand(ex), collect_until(s, child, deadline), asio::use_awaitable);
    Outcome outcome = co_await std::move(racing);
    if (outcome.index() == 0) {
      status = std::move(std::get<0>(outcome));
    } else {
      timed_out = true;
    }
  } else {
    status = co_await collect(s, child);
  }
  boost::system::error_code ignored;
  s.out.close(ignored);
  s.err.close(ignored);
  // Dropping a child that still runs ends its whole tree and waits for it:
  // blocking work, done on the pool.
  auto drop = [&child] { child = platform::Child(); };
  co_await Runtime::global().run_blocking(std::move(drop));

  if (timed_out) {
    co_return fail(fill(run.failure_text, fmt::format("运行超时（>{} ms），已终止", run.time_limit->count())));
  }
  if (!status) co_return fail(fill(run.failure_text, status.error().text()));
  if (s.out_cap.over) co_return fail(fill(run.failure_text, fmt::format("标准输出超过 {} 字节", kScriptOutputCap)));
  ScriptOutput out;
  out.out = std::move(s.out_cap.bytes);
  out.err = std::move(s.err_cap.bytes);
  out.err_cut = s.err_cap.over;
  out.exit_code = status->code;
  co_return out;
}

}  // namespace vt::records
