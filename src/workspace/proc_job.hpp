#pragma once
// The client's job objects: the process-wide shell job, which holds the
// long-lived children (exec host, local engine) with kill-on-close only, and
// one sandbox job per exec.run request, limited by the sandbox rules.
//
// On Linux a job is a set of children, each held with everything it starts
// by a reaper of its own (platform/job.hpp); a sandbox job's program gets
// a PID namespace of its own where the system allows one (else a child
// subreaper: the fallback form; the shell job's creation logs which form
// runs get); the reapers end their trees if the client dies, and the job
// keeper started at start-up ends their cgroup leaves. Texts that name Windows calls keep
// their wording, filled with the errno of the Linux step as an unsigned
// decimal.
//
// Thread rules: every function may be called from any thread. The shell
// job is created once, by its first user, while concurrent users wait.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/job.hpp"
#include "platform/process.hpp"
#include "runtime/error.hpp"
#include "runtime/once_cell.hpp"
#include "src/client/sandbox_rules.hpp"

namespace vt::workspace {

// Whether the job keeper runs; the reason as text when it does not.
[[nodiscard]] Status job_keeper_check();

// A once-filled cell holding a job or, when its creation failed, nothing for
// the rest of the run. `shell_job` is the process-wide one; tests make their
// own with another creator and keeper check.
class ShellJobCell {
 public:
  using Create = std::function<Result<platform::Job>()>;
  using KeeperCheck = std::function<Status()>;
  explicit ShellJobCell(Create create, KeeperCheck keeper = job_keeper_check)
      : create_(std::move(create)), keeper_(std::move(keeper)) {}

  // Fills the cell when empty, then puts `child` into the job and logs the
  // outcome. Never fails its caller; does nothing when the job is absent.
  void assign(const platform::Child& child);
  // Fills the cell when empty, then ends every process of the job (exit code
  // 1) and logs the outcome. Does nothing when the job is absent.
  void terminate();

 private:
  platform::Job* job();

  Create create_;
  KeeperCheck keeper_;
  OnceCell<std::shared_ptr<platform::Job>> cell_;  // null: absent
};

// What the log says of the form of program runs' jobs.
[[nodiscard]] std::string_view job_form_text(platform::TreeForm form);

// A new job with kill-on-close as its only limit, or the failure text.
[[nodiscard]] Result<platform::Job> create_shell_job();

// The process-wide shell job. Its job is never closed during the run. Its
// first use also starts logging the keeper's restarts.
ShellJobCell& shell_job();

// Logs every restart of the job keeper, and every failed one (process-wide;
// see platform::set_job_keeper_listener).
void log_job_keeper_events();

void assign_to_shell_job(const platform::Child& child);
// Ends every process in the shell job (exit code 1) and logs the outcome.
void terminate_shell_job();

struct SandboxJob {
  platform::Job job;
  bool limits_applied;  // the rules' `enabled`
};

// The limits a rules record asks for: none of them when `enabled` is false
// (kill-on-close then holds whatever the rules say); 0 means no limit.
platform::JobLimits sandbox_job_limits(const client::SandboxRules& rules);

// A new job for one exec.run request; the caller owns and closes it.
// `form` Subreaper asks for the fallback form (tests).
[[nodiscard]] Result<SandboxJob> create_sandbox_job(const client::SandboxRules& rules,
                                                    platform::TreeForm form = platform::TreeForm::Sealed);
[[nodiscard]] Status assign_to_sandbox_job(platform::Job& job, const platform::Child& child);

}  // namespace vt::workspace
