#include "platform/process.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

// No child is ever started here: the state a Child shares holds nothing.
class ProcessSlot {};

SysResult<ExitStatus> ProcessHandle::wait() const { return unsupported::sys("waitid"); }
SysResult<bool> ProcessHandle::end_tree(std::chrono::milliseconds) const { return unsupported::sys("end tree"); }

// No Child here ever holds a process: nothing to end before it goes.
Child::~Child() = default;
Child& Child::operator=(Child&&) noexcept = default;

int Child::pid() const { return 0; }
bool Child::has_process() const { return false; }
TreeForm Child::form() const { return TreeForm::Shared; }
SysResult<void> Child::kill() { return unsupported::sys("kill"); }
SysResult<ExitStatus> Child::wait() { return unsupported::sys("waitid"); }
SysResult<std::optional<ExitStatus>> Child::try_wait() { return unsupported::sys("waitid"); }
SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds) { return unsupported::sys("waitid"); }

SysResult<Child> spawn(const SpawnSpec& desc) { return unsupported::sys("spawn", desc.program); }
SysResult<int> spawn_detached(const SpawnSpec& desc) { return unsupported::sys("spawn", desc.program); }

TreeForm available_tree_form() { return TreeForm::Shared; }

}  // namespace vt::platform
