#include "platform/process.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

ProcessSlot::ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time, Reaper reaper, ReaperForm form)
    : pid_(pid), pidfd_(std::move(pidfd)), start_time_(start_time), form_(form), reaper_(std::move(reaper)) {}
ProcessSlot::~ProcessSlot() = default;

bool ProcessSlot::reaped() const { return true; }
std::optional<ExitStatus> ProcessSlot::status() const { return std::nullopt; }
SysResult<void> ProcessSlot::start() { return unsupported::sys("spawn"); }
SysResult<void> ProcessSlot::kill() { return unsupported::sys("kill"); }
SysResult<bool> ProcessSlot::end_tree(std::chrono::milliseconds) { return unsupported::sys("end tree"); }
SysResult<std::uint64_t> ProcessSlot::request_end_tree() { return unsupported::sys("end tree"); }
bool ProcessSlot::await_end_tree(std::uint64_t, std::chrono::steady_clock::time_point) { return true; }
bool ProcessSlot::kill_reaper(std::chrono::steady_clock::time_point) { return true; }
void ProcessSlot::kill_reaper_now() {}
SysResult<void> ProcessSlot::hold_kill_on_close(bool) { return unsupported::sys("kill on close"); }
std::vector<PinnedProcess> ProcessSlot::tree() const { return {}; }
std::uint64_t ProcessSlot::reaped_user_ticks() const { return 0; }
SysResult<std::optional<ExitStatus>> ProcessSlot::try_reap() { return unsupported::sys("waitid"); }
SysResult<ExitStatus> ProcessSlot::reap() { return unsupported::sys("waitid"); }
SysResult<std::optional<ExitStatus>> ProcessSlot::reap_within(std::chrono::milliseconds) {
  return unsupported::sys("waitid");
}
void ProcessSlot::set_job_exit_code(int code) { job_exit_code_ = code; }

Child::Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err, UniqueFd exit_notice)
    : slot_(std::move(slot)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      exit_notice_(std::move(exit_notice)) {}
// No Child here ever holds a process: nothing to end before it goes.
Child::~Child() = default;
Child& Child::operator=(Child&&) noexcept = default;

SysResult<void> Child::kill() { return unsupported::sys("kill"); }
SysResult<ExitStatus> Child::wait() { return unsupported::sys("waitid"); }
SysResult<std::optional<ExitStatus>> Child::try_wait() { return unsupported::sys("waitid"); }
SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds) { return unsupported::sys("waitid"); }

SysResult<Child> spawn(const SpawnSpec& desc) { return unsupported::sys("spawn", desc.program); }
SysResult<Child> spawn(const SpawnSpec& desc, const AdmitFn&, bool) { return unsupported::sys("spawn", desc.program); }
SysResult<int> spawn_detached(const SpawnSpec& desc) { return unsupported::sys("spawn", desc.program); }

int spawner_thread_id() { return 0; }
ReaperForm available_reaper_form() { return ReaperForm::Subreaper; }
SysResult<void> become_subreaper() { return unsupported::sys("subreaper"); }

std::optional<ProcessInfo> read_process(int) { return std::nullopt; }
SysResult<void> PinnedProcess::kill() const { return unsupported::sys("kill"); }
bool PinnedProcess::held() const { return false; }
std::vector<PinnedProcess> pinned_descendants(int) { return {}; }
std::vector<int> child_pids(int) { return {}; }
std::vector<int> own_child_pids() { return {}; }
std::optional<std::uint64_t> process_data_bytes(int) { return std::nullopt; }
// No process clock here: nothing counts in its ticks.
std::uint64_t clock_ticks_per_second() { return 0; }
SysResult<void> kill_if_same(int, std::uint64_t) { return unsupported::sys("kill"); }

}  // namespace vt::platform
