#include "platform/job.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

struct Job::Core {};

Job::Job(std::unique_ptr<Core> core) : core_(std::move(core)) {}
Job::~Job() = default;
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;

SysResult<Job> Job::create(JobTimings) { return unsupported::sys("job"); }
SysResult<Job> Job::create(JobTimings, ReaperForm) { return unsupported::sys("job"); }

SysResult<void> Job::set_limits(const JobLimits&) { return unsupported::sys("job limits"); }
JobLimits Job::limits() const { return {}; }
SysResult<Child> Job::spawn(SpawnSpec desc) { return unsupported::sys("spawn", desc.program); }
SysResult<void> Job::assign(const Child&) { return unsupported::sys("job assign"); }
SysResult<void> Job::terminate(int) { return unsupported::sys("job terminate"); }
std::size_t Job::active_process_count() { return 0; }
bool Job::uses_cgroup() const { return false; }
ReaperForm Job::form() const { return ReaperForm::Subreaper; }
std::uint64_t Job::watcher_passes() const { return 0; }

std::optional<CgroupLeaf> CgroupLeaf::create() { return std::nullopt; }
CgroupLeaf::~CgroupLeaf() = default;
CgroupLeaf::CgroupLeaf(CgroupLeaf&& o) noexcept : dir_(std::move(o.dir_)), has_kill_(o.has_kill_) {}

SysResult<void> CgroupLeaf::set_pids_max(std::optional<std::uint32_t>) { return unsupported::sys("pids.max", dir_); }
SysResult<void> CgroupLeaf::set_memory_max(std::optional<std::uint64_t>) {
  return unsupported::sys("memory.max", dir_);
}
SysResult<void> CgroupLeaf::add(int) { return unsupported::sys("cgroup.procs", dir_); }
SysResult<void> CgroupLeaf::kill_all() { return unsupported::sys("cgroup.kill", dir_); }
std::vector<int> CgroupLeaf::pids() const { return {}; }
std::optional<std::uint64_t> CgroupLeaf::user_usec() const { return std::nullopt; }

bool cgroup_jobs_available() { return false; }

}  // namespace vt::platform
