#include "platform/job.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

struct Job::Core {};

Job::Job(std::unique_ptr<Core> core) : core_(std::move(core)) {}
Job::~Job() = default;
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;

SysResult<Job> Job::create(JobTimings) { return unsupported::sys("job"); }
SysResult<Job> Job::create(JobTimings, TreeForm) { return unsupported::sys("job"); }

SysResult<void> Job::set_limits(const JobLimits&) { return unsupported::sys("job limits"); }
JobLimits Job::limits() const { return {}; }
SysResult<Child> Job::spawn(SpawnSpec desc) { return unsupported::sys("spawn", desc.program); }
SysResult<void> Job::assign(const Child&) { return unsupported::sys("job assign"); }
SysResult<void> Job::terminate(int) { return unsupported::sys("job terminate"); }
std::size_t Job::active_process_count() { return 0; }
bool Job::limits_held_by_system() const { return false; }
TreeForm Job::form() const { return TreeForm::Shared; }
std::uint64_t Job::watcher_passes() const { return 0; }

bool job_limits_held_by_system() { return false; }

}  // namespace vt::platform
