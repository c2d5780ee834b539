#include "src/workspace/proc_job.hpp"

#include <fmt/format.h>

#include "platform/keeper.hpp"
#include "runtime/log.hpp"
#include "src/client/vt_log.hpp"

namespace vt::workspace {

namespace {

// "<Windows call> 失败（err=N）" with the errno of the Linux step.
std::string call_failed(std::string_view call, const SysError& e) {
  return fmt::format("{} 失败（err={}）", call, static_cast<unsigned>(e.err));
}

constexpr std::string_view kNoHandle = "子进程无有效句柄";

Status assign_child(platform::Job& job, const platform::Child& child) {
  if (!child.has_process()) return fail(std::string(kNoHandle));
  if (auto r = job.assign(child); !r) {
    if (r.error().err == ESRCH) return fail(std::string(kNoHandle));  // reaped meanwhile
    return fail(call_failed("AssignProcessToJobObject", r.error()));
  }
  return {};
}

}  // namespace

platform::Job* ShellJobCell::job() {
  const auto& held = cell_.get_or_init([this]() -> std::shared_ptr<platform::Job> {
    auto made = create_();
    if (!made) {
      log::warn(client::target::proc_job,
                "[proc-job] 创建壳作业失败（{}）—— 降级：崩溃场景仍可能残留子进程，由安装器钩子兜底", made.error());
      return nullptr;
    }
    // Without a keeper nobody outlives a crash to end the job's cgroup: the
    // creation line would promise more than holds.
    if (auto keeper = keeper_(); !keeper) {
      log::warn(client::target::proc_job, "[proc-job] 作业守护进程未能启动（{}）—— 客户端崩溃时作业的 cgroup 无人清理",
                keeper.error());
    } else {
      log::info(client::target::proc_job, "[proc-job] 已创建壳作业对象（KILL_ON_JOB_CLOSE）—— 退出/崩溃自动收割子进程");
    }
    log::info(client::target::proc_job, "[proc-job] 作业形式：{}", job_form_text(platform::available_tree_form()));
    return std::make_shared<platform::Job>(std::move(*made));
  });
  return held.get();
}

void ShellJobCell::assign(const platform::Child& child) {
  platform::Job* j = job();
  if (j == nullptr) return;
  if (auto r = assign_child(*j, child); !r) {
    log::warn(client::target::proc_job,
              "[proc-job] 纳入子进程 pid={} 失败（{}）—— 该进程不受作业保护，退回退出清理兜底", child.pid(), r.error());
    return;
  }
  log::info(client::target::proc_job, "[proc-job] 已纳入子进程 pid={}（随壳退出自动收割）", child.pid());
}

void ShellJobCell::terminate() {
  platform::Job* j = job();
  if (j == nullptr) return;
  if (auto r = j->terminate(1); !r) {
    log::warn(client::target::proc_job, "[proc-job] 终止作业失败（{}）", call_failed("TerminateJobObject", r.error()));
    return;
  }
  log::info(client::target::proc_job, "[proc-job] 已终止作业内全部子进程");
}

std::string_view job_form_text(platform::TreeForm form) {
  if (form == platform::TreeForm::Sealed) {
    return "程序运行各在独立 PID 命名空间（收割进程为其 1 号进程，作业内进程无法终止、停止或跟踪它）";
  }
  return "程序运行在子收割进程下（回退：无法创建 PID 命名空间，作业内进程可终止或停止收割进程）";
}

Result<platform::Job> create_shell_job() {
  auto job = platform::Job::create();
  if (!job) return fail(call_failed("CreateJobObjectW", job.error()));
  platform::JobLimits limits;
  limits.kill_on_close = true;
  if (auto r = job->set_limits(limits); !r) return fail(call_failed("SetInformationJobObject", r.error()));
  return std::move(*job);
}

Status job_keeper_check() {
  auto state = platform::job_keeper_state();
  if (state.pid) return {};
  if (state.failure) return fail(state.failure->describe());
  return fail("start_job_keeper 未被调用");
}

void log_job_keeper_events() {
  platform::set_job_keeper_listener([](const platform::JobKeeperEvent& e) {
    if (e.kind == platform::JobKeeperEvent::Kind::Restarted) {
      log::warn(client::target::proc_job, "[proc-job] 作业守护进程 pid={} 已退出，已重新启动（pid={}）", e.old_pid,
                e.new_pid);
    } else {
      log::warn(client::target::proc_job, "[proc-job] 作业守护进程 pid={} 已退出，重新启动失败（{}）", e.old_pid,
                e.error ? e.error->describe() : std::string());
    }
  });
}

ShellJobCell& shell_job() {
  static const bool watched = (log_job_keeper_events(), true);
  static ShellJobCell cell(create_shell_job);
  (void)watched;
  return cell;
}

void assign_to_shell_job(const platform::Child& child) { shell_job().assign(child); }

void terminate_shell_job() { shell_job().terminate(); }

platform::JobLimits sandbox_job_limits(const client::SandboxRules& rules) {
  platform::JobLimits limits;
  if (!rules.enabled) {
    limits.kill_on_close = true;
    return limits;
  }
  if (rules.max_cpu_secs != 0) limits.cpu_secs = rules.max_cpu_secs;
  if (rules.max_processes != 0) limits.active_processes = rules.max_processes;
  // A MiB count too large to shift into bytes asks for more than any address
  // space holds: no limit, rather than the small number a wrapped shift gives.
  constexpr std::uint64_t kMaxMb = UINT64_MAX >> 20;
  if (rules.max_memory_mb != 0 && rules.max_memory_mb <= kMaxMb) limits.memory_bytes = rules.max_memory_mb << 20;
  limits.kill_on_close = rules.kill_on_close;
  return limits;
}

Result<SandboxJob> create_sandbox_job(const client::SandboxRules& rules, platform::TreeForm form) {
  auto job = platform::Job::create({}, form);
  if (!job) return fail(call_failed("CreateJobObjectW", job.error()));
  auto limits = sandbox_job_limits(rules);
  if (rules.enabled) {
    if (auto r = job->set_limits(limits); !r) return fail(call_failed("SetInformationJobObject", r.error()));
  } else {
    (void)job->set_limits(limits);  // its outcome is not checked
  }
  log::debug(client::target::proc_job, "[sandbox] 作业形式：{}", job_form_text(job->form()));
  return SandboxJob{std::move(*job), rules.enabled};
}

Status assign_to_sandbox_job(platform::Job& job, const platform::Child& child) { return assign_child(job, child); }

}  // namespace vt::workspace
