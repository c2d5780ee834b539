#pragma once
// The job keeper: a small process that outlives the client just long enough
// to end its kill-on-close jobs. It holds one end of a socket pair; when the
// client's end closes (the client died in any way, SIGKILL included) or the
// client sends "terminate", it kills every registered process group whose
// leader's start time still matches (a recycled group id is never hit), and
// writes cgroup.kill of every registered cgroup leaf. It ignores SIGINT,
// SIGHUP and SIGTERM and lives in its own session, so signals meant for the
// client's terminal or group do not end it first.
//
// Thread rules: call start_job_keeper early at start-up, before children
// exist; other threads may already run (libraries start some before main):
// after the fork the keeper allocates nothing and makes only
// async-signal-safe calls. The message functions may be called from any
// thread; without a keeper they succeed and do nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace vt::platform {

// Forks the keeper and makes the client a child subreaper. Later calls
// return the first outcome.
SysResult<void> start_job_keeper();

// The keeper's pid; nullopt when none was started.
std::optional<int> job_keeper_pid();

SysResult<void> keeper_register_group(int pgid, std::uint64_t leader_start);
SysResult<void> keeper_unregister_group(int pgid, std::uint64_t leader_start);
SysResult<void> keeper_register_cgroup(const std::string& dir);
SysResult<void> keeper_unregister_cgroup(const std::string& dir);
// Kills everything registered now and forgets it; the keeper keeps running.
SysResult<void> keeper_terminate();

}  // namespace vt::platform
