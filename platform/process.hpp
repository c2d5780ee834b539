#pragma once
// Child processes: spawning, waiting, killing, and reading the process table.
//
// Every child is forked by one long-lived spawner thread (started on first
// use, never ended): a child's parent-death signal fires when the thread that
// forked it ends, so forking from short-lived threads would kill children
// early. Callers on any thread hand the spawner their request and wait.
//
// Each child runs in its own session and process group (its pid is its group
// id), is killed when the client dies (parent-death signal, checked against
// the expected parent), starts with the default signal mask and dispositions,
// standard input from /dev/null unless piped, and inherits no descriptor
// beyond the three standard ones.
//
// The first spawn also makes the client a child subreaper: orphans of its
// children are re-parented to it, so jobs can find and reap them.
//
// Thread rules: free functions may be called from any thread. A `Child` is
// owned by one thread at a time; the `ProcessSlot` it shares with jobs is
// safe to use from several.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace vt::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

// Resource limits set in the child before exec. Absent = unchanged.
struct ResourceLimits {
  std::optional<std::uint64_t> cpu_secs;    // RLIMIT_CPU, soft = hard: the process is killed
  std::optional<std::uint64_t> data_bytes;  // RLIMIT_DATA: allocations beyond it fail
  bool operator==(const ResourceLimits&) const = default;
};

struct SpawnSpec {
  // A path (contains '/'), or a bare name looked up on the PATH of `env`
  // (the system default path when `env` has none; empty entries are skipped).
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // The child's complete environment; nothing is inherited implicitly.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  ResourceLimits limits;
};

struct ExitStatus {
  std::optional<int> code;    // exit status; for a process a job ended, the job's exit code
  std::optional<int> signal;  // the signal that ended it
  // User-mode CPU time of the process and the descendants it reaped.
  std::chrono::microseconds user_time{0};
  bool success() const { return code == 0 && !signal; }
};

// The reaping state of one started child, shared by its `Child` and the jobs
// it belongs to. Whoever reaps first stores the status; a reaped pid is never
// signalled again, so a recycled pid is never hit.
class ProcessSlot {
 public:
  ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time);

  int pid() const { return pid_; }
  std::uint64_t start_time() const { return start_time_; }
  bool reaped() const;
  std::optional<ExitStatus> status() const;

  // SIGKILL to the process, or to its whole process group. Both succeed
  // without doing anything once the process has been reaped.
  SysResult<void> kill();
  SysResult<void> kill_group();

  // Reaps the process when it has ended; nullopt while it runs.
  SysResult<std::optional<ExitStatus>> try_reap();
  // Waits until it ends (never holding the lock while blocked), then reaps.
  SysResult<ExitStatus> reap();
  // Waits at most `limit` for it to end.
  SysResult<std::optional<ExitStatus>> reap_within(std::chrono::milliseconds limit);

  // A job that is about to kill the process records the exit code it reports.
  void set_job_exit_code(int code);

 private:
  SysResult<std::optional<ExitStatus>> reap_locked(bool block);

  mutable std::mutex mu_;
  const int pid_;
  const UniqueFd pidfd_;  // -1 when pidfd_open is unavailable; the pid is used then
  const std::uint64_t start_time_;
  std::optional<ExitStatus> status_;
  std::optional<int> job_exit_code_;
};

// A started child process. Destroying a Child whose process still runs kills
// its process group and reaps it; once reaped, its pid is kept for messages
// only.
class Child {
 public:
  Child() = default;
  Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err);
  ~Child();
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return slot_ ? slot_->pid() : 0; }
  // Clock ticks after boot (field 22 of /proc/<pid>/stat).
  std::uint64_t start_time() const { return slot_ ? slot_->start_time() : 0; }
  // False for an empty Child and once the process has been reaped.
  bool has_process() const { return slot_ && !slot_->reaped(); }

  // The parent's ends of the pipes asked for; empty when not piped or taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  SysResult<void> kill();
  SysResult<ExitStatus> wait();
  SysResult<std::optional<ExitStatus>> try_wait();
  SysResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // The shared reaping state (for jobs); null for an empty Child.
  const std::shared_ptr<ProcessSlot>& slot() const { return slot_; }

 private:
  void discard();

  std::shared_ptr<ProcessSlot> slot_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Runs on the spawner thread after the fork, before the child may exec (the
// child waits for it). When it fails, the child is killed and reaped and the
// spawn fails with its error.
using AdmitFn = std::function<SysResult<void>(const std::shared_ptr<ProcessSlot>&)>;

// Starts `desc`. Failures before the exec (a missing program, a bad cwd, a
// refused limit) come back as values naming the failed step and its errno.
SysResult<Child> spawn(const SpawnSpec& desc);
SysResult<Child> spawn(const SpawnSpec& desc, const AdmitFn& admit);

// Thread id of the spawner thread (started here when needed); 0 when it
// could not start.
int spawner_thread_id();

// Marks the client as child subreaper (idempotent).
SysResult<void> become_subreaper();

// --- The process table (/proc) -------------------------------------------

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';  // 'Z' for a zombie
  std::uint64_t start_time = 0;   // clock ticks after boot
  std::uint64_t user_ticks = 0;   // own user time
  std::uint64_t child_user_ticks = 0;  // user time of reaped descendants
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessInfo> read_process(int pid);
// The children of every thread of `pid` (each thread parents the processes
// it forked).
std::vector<int> child_pids(int pid);
// The children of the client's main thread (where orphans are re-parented)
// and of the spawner thread (which forks every child).
std::vector<int> own_child_pids();
// Writable private memory of `pid` (VmData, what RLIMIT_DATA bounds).
std::optional<std::uint64_t> process_data_bytes(int pid);
std::uint64_t clock_ticks_per_second();

// SIGKILL to the process `pid` only while it is still the one that started at
// `start_time` (checked through a pidfd). Gone or replaced: does nothing.
SysResult<void> kill_if_same(int pid, std::uint64_t start_time);

}  // namespace vt::platform
