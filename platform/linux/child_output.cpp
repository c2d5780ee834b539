// Draining a child's pipes and awaiting its exit notice on the runtime.
#include "platform/child_output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <variant>

namespace vt::platform {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

asio::awaitable<void> drain(Descriptor& d, CapturedStream& c, std::size_t keep) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    c.total += n;
    if (c.head.size() < keep) c.head.append(buf.data(), std::min(n, keep - c.head.size()));
    if (ec) co_return;  // the end, a read error or the time limit: what was read stays
  }
}

asio::awaitable<void> feed(std::optional<Descriptor>& in, const std::string& bytes) {
  if (!in) co_return;
  if (!bytes.empty()) {
    auto [ec, n] = co_await asio::async_write(*in, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
  boost::system::error_code ignored;
  in->close(ignored);
}

// The notice reaches its end once the status can be read without waiting.
asio::awaitable<void> exited(Descriptor& notice) {
  std::array<char, 16> buf;
  for (;;) {
    auto [ec, n] = co_await notice.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

struct Streams {
  Descriptor out, err, notice;
  std::optional<Descriptor> in;
};

asio::awaitable<SysResult<ExitStatus>> collect(Streams& s, Child& child, const CollectOptions& o, CollectedRun& r) {
  co_await (drain(s.out, r.out, o.keep) && drain(s.err, r.err, o.keep) && feed(s.in, o.input) && exited(s.notice));
  auto st = child.try_wait();
  if (!st) co_return std::unexpected(st.error());
  if (!*st) co_return std::unexpected(SysError{"waitid", ECHILD, {}});
  co_return **st;
}

asio::awaitable<void> expire(asio::steady_timer& t) {
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Raced against the deadline on one strand: the operators run their
// operands side by side, and the group's shared state must never be touched
// by two threads of a multi-threaded executor at once.
asio::awaitable<void> collect_all(Streams& s, Child& child, const CollectOptions& o, CollectedRun& r) {
  if (!o.time_limit) {
    r.status = co_await collect(s, child, o, r);
    co_return;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, *o.time_limit);
  auto outcome = co_await (collect(s, child, o, r) || expire(deadline));
  if (outcome.index() == 0) {
    r.status = std::move(std::get<0>(outcome));
  } else {
    r.timed_out = true;
  }
}

}  // namespace

asio::awaitable<CollectedRun> collect_child(Child& child, CollectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Streams s{Descriptor(ex, child.take_stdout().release()), Descriptor(ex, child.take_stderr().release()),
            Descriptor(ex, child.take_exit_notice().release()), std::nullopt};
  if (UniqueFd in = child.take_stdin()) s.in.emplace(ex, in.release());
  CollectedRun r;
  co_await asio::co_spawn(asio::make_strand(ex), collect_all(s, child, options, r), asio::use_awaitable);
  boost::system::error_code ignored;
  s.out.close(ignored);
  s.err.close(ignored);
  s.notice.close(ignored);
  if (s.in) s.in->close(ignored);
  co_return r;
}

}  // namespace vt::platform
