#pragma once
// A started child's streams and exit, collected on the async runtime: its
// standard output and standard error drained together (so a child that
// fills one pipe while the other is read never stalls), its input written,
// and its exit noticed by its exit notice, all as events: nothing waits on
// a worker or looks again after a pause.
//
// Thread rules: an awaitable for any executor of the global runtime; the
// streams are read on a strand of it. The child is the caller's, and it is
// neither killed nor dropped here: at the time limit the caller ends it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

// What one stream brought: its first bytes (up to the keep) and how many
// came in all; what lies past the keep is read and dropped.
struct CapturedStream {
  std::string head;
  std::uint64_t total = 0;
  bool over(std::size_t keep) const { return total > keep; }
};

struct CollectOptions {
  std::size_t keep = 0;  // bytes kept of each stream
  // Written to the child's standard input when that is piped, which is
  // then closed (a child that exits or closes it first only ends the write).
  std::string input;
  // None: for as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct CollectedRun {
  bool timed_out = false;
  // The exit status; unset when the time limit came first.
  SysResult<ExitStatus> status = std::unexpected(SysError{"waitid", ECHILD, {}});
  CapturedStream out, err;
};

// Until both output streams (which must be piped) and the exit notice have
// ended, or the time limit.
[[nodiscard]] boost::asio::awaitable<CollectedRun> collect_child(Child& child, CollectOptions options);

}  // namespace vt::platform
