#pragma once
// The client's job objects: the process-wide shell job, which holds the
// long-lived children (exec host, local engine) with kill-on-close only, and
// one sandbox job per exec.run request, limited by the sandbox rules.
//
// On Linux a job is a set of process groups (platform/job.hpp); the job
// keeper started at start-up ends the kill-on-close ones if the client dies.
// Texts that name Windows calls keep their wording, filled with the errno of
// the Linux step as an unsigned decimal.
//
// Thread rules: every function may be called from any thread. The shell
// job is created once, by its first user, while concurrent users wait.
#include <functional>
#include <memory>

#include "platform/job.hpp"
#include "platform/process.hpp"
#include "runtime/error.hpp"
#include "runtime/once_cell.hpp"
#include "src/client/sandbox_rules.hpp"

namespace vt::app {

// A once-filled cell holding a job or, when its creation failed, nothing for
// the rest of the run. `shell_job` is the process-wide one; tests make their
// own with another creator.
class ShellJobCell {
 public:
  using Create = std::function<Result<platform::Job>()>;
  explicit ShellJobCell(Create create) : create_(std::move(create)) {}

  // Fills the cell when empty, then puts `child` into the job and logs the
  // outcome. Never fails its caller; does nothing when the job is absent.
  void assign(const platform::Child& child);
  // Fills the cell when empty, then ends every process of the job (exit code
  // 1) and logs the outcome. Does nothing when the job is absent.
  void terminate();

 private:
  platform::Job* job();

  Create create_;
  OnceCell<std::shared_ptr<platform::Job>> cell_;  // null: absent
};

// A new job with kill-on-close as its only limit, or the failure text.
Result<platform::Job> create_shell_job();

// The process-wide shell job. Its job is never closed during the run.
ShellJobCell& shell_job();

void assign_to_shell_job(const platform::Child& child);
// Ends every process in the shell job (exit code 1) and logs the outcome.
void terminate_shell_job();

struct SandboxJob {
  platform::Job job;
  bool limits_applied;  // the rules' `enabled`
};

// The limits a rules record asks for: none of them when `enabled` is false
// (kill-on-close then holds whatever the rules say); 0 means no limit.
platform::JobLimits sandbox_job_limits(const SandboxRules& rules);

// A new job for one exec.run request; the caller owns and closes it.
Result<SandboxJob> create_sandbox_job(const SandboxRules& rules);
Status assign_to_sandbox_job(platform::Job& job, const platform::Child& child);

}  // namespace vt::app
