#include "platform/keeper.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<void> start_job_keeper() { return unsupported::sys("job keeper"); }

SysResult<void> start_job_keeper_at(const std::filesystem::path& program) {
  return unsupported::sys("job keeper", program.string());
}

std::optional<int> job_keeper_pid() { return std::nullopt; }

JobKeeperState job_keeper_state() {
  JobKeeperState state;
  state.failure = unsupported::sys("job keeper").error();
  return state;
}

void set_job_keeper_listener(JobKeeperListener) {}

SysResult<void> keeper_terminate() { return unsupported::sys("job keeper"); }

}  // namespace vt::platform
