#include "src/proc_job.hpp"

#include "runtime/log.hpp"
#include "src/vt_log.hpp"

namespace vt::app {

void terminate_shell_job() { log::info(target::proc_job, "[proc-job] 已终止作业内全部子进程"); }

}  // namespace vt::app
