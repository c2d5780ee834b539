#include "platform/child_output.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

boost::asio::awaitable<CollectedRun> collect_child(Child&, CollectOptions) {
  CollectedRun run;
  run.status = unsupported::sys("collect_child");
  co_return run;
}

}  // namespace vt::platform
