#pragma once
// Child processes: starting them, waiting for them, ending them with
// everything they started.
//
// Every child is held with its whole tree: whatever the program starts stays
// with the child, even when it leaves its session and loses its parent, so
// ending the tree ends everything the program started, and no watcher needs
// to see a process in time for that. A child's tree ends with the client
// when a kill-on-close job holds it; otherwise the program alone does. How
// the backend holds a tree is its own (Linux: platform/linux/process_slot.hpp).
//
// Each program runs in its own session and process group (its pid is its
// group id), starts with the default signal mask and dispositions, standard
// input from /dev/null unless piped, and inherits no descriptor beyond the
// three standard ones. A number that may have been handed out again is never
// signalled.
//
// Thread rules: free functions may be called from any thread. A `Child` is
// owned by one thread at a time; the state it shares with jobs and with its
// `ProcessHandle`s is safe to use from several.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "platform/fd.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

enum class Stdio { Null, Pipe, Inherit };

// How a child's tree is held apart from the client's other processes.
enum class TreeForm {
  // Apart: the tree sees only its own processes, nothing in it can signal,
  // stop or trace what holds it, and it ends whole when that ends.
  Sealed,
  // Among the client's processes, which it can see (the fallback where the
  // system makes no sealed form, and for children that must see them).
  Shared,
};

// Resource limits set in the child before its program runs. Absent =
// unchanged.
struct ResourceLimits {
  std::optional<std::uint64_t> cpu_secs;    // CPU time: past it the process is killed
  std::optional<std::uint64_t> data_bytes;  // private writable memory: allocations beyond it fail
  // The most processes of the program's tree at once, refused when one is
  // started where the system can count the tree alone (threads may count
  // as processes there, and so may what holds the tree). Ignored where it
  // would count every process of the user instead.
  std::optional<std::uint32_t> processes;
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
  // A folder held open to change into (fchdir) in place of `cwd`: the one
  // that was judged, so a path swapped for a link after the judgement
  // cannot lead the program elsewhere.
  std::shared_ptr<const ConfinedDir> cwd_dir;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  ResourceLimits limits;
  // Sealed asks for the sealed form where the system allows one (a job's
  // spawns ask as the job says, and so do the long-lived children the
  // shell job holds); Shared is for children that must see the client's
  // own processes (a test's stand-in client, a short script).
  TreeForm form = TreeForm::Shared;
};

struct ExitStatus {
  std::optional<int> code;    // exit status; for a process a job ended, the job's exit code
  std::optional<int> signal;  // the signal that ended it
  // User-mode CPU time of the process and the descendants it reaped.
  std::chrono::microseconds user_time{0};
  bool success() const { return code == 0 && !signal; }
};

// The backend's state of one started child, shared by its `Child`, the jobs
// that hold it and its `ProcessHandle`s (Linux: platform/linux/process_slot.hpp).
class ProcessSlot;

// A shared hold on a started child, for a thread other than the one that
// owns its `Child`: it waits for the program's end or ends its tree, and
// keeps the child's state (not its process) alive meanwhile.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(std::shared_ptr<ProcessSlot> slot) : slot_(std::move(slot)) {}

  explicit operator bool() const { return slot_ != nullptr; }
  // Waits until the program ends; ECHILD for an empty handle.
  SysResult<ExitStatus> wait() const;
  // Ends the whole tree (the program and everything it started) and waits
  // until nothing of it is left or `limit` has passed; true when it has
  // ended. A tree that did not answer in time is killed and waited for as
  // long once more. ESRCH for an empty handle.
  SysResult<bool> end_tree(std::chrono::milliseconds limit) const;

  // The backend's state (null for an empty handle).
  const std::shared_ptr<ProcessSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<ProcessSlot> slot_;
};

// A started child process. Destroying a Child whose program still runs ends
// its whole tree and waits for it; once reaped, its pid is kept for messages
// only.
class Child {
 public:
  Child() = default;
  Child(std::shared_ptr<ProcessSlot> slot, UniqueFd in, UniqueFd out, UniqueFd err, UniqueFd exit_notice = {});
  ~Child();
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const;
  // False for an empty Child and once the process has been reaped.
  bool has_process() const;

  // The parent's ends of the pipes asked for; empty when not piped or taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // A pipe that reaches its end once `try_wait` can give the status without
  // waiting (the program has been reaped, or what holds its tree is gone), for an
  // event loop to wait on.
  UniqueFd take_exit_notice() { return std::move(exit_notice_); }
  TreeForm form() const;

  SysResult<void> kill();
  SysResult<ExitStatus> wait();
  SysResult<std::optional<ExitStatus>> try_wait();
  SysResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // A hold on the child for another thread; empty for an empty Child.
  ProcessHandle handle() const { return ProcessHandle(slot_); }
  // The backend's state (for jobs); null for an empty Child.
  const std::shared_ptr<ProcessSlot>& slot() const { return slot_; }

 private:
  void discard();

  std::shared_ptr<ProcessSlot> slot_;
  UniqueFd stdin_, stdout_, stderr_, exit_notice_;
};

// Starts `desc`. Failures before the exec (a missing program, a bad cwd, a
// refused limit) come back as values naming the failed step and its errno.
SysResult<Child> spawn(const SpawnSpec& desc);

// Starts `desc` on its own, for a program that must outlive the client (an
// installer that replaces it): in a session of its own, in no job and no
// tree of the client's, not ended when the client ends, its standard
// streams on the null device and no other handle of the client's. Nothing
// of the client ever waits for it (Linux: start_detached in
// platform/linux/fork_exec.cpp).
//
// Returns the program's pid once it started, for messages only: it is not
// the client's child, and the number must never be signalled. Fails with
// the step and errno of a missing program, a bad cwd, a refused limit or a
// failed start; a standard-descriptor mode other than Null fails with
// EINVAL. `limits` and `cwd` apply as for `spawn`. Any thread (nothing of
// the program's life depends on the calling thread).
SysResult<int> spawn_detached(const SpawnSpec& desc);

// The form spawns that ask for Sealed get here (tried once, with a process
// that makes the form and ends).
TreeForm available_tree_form();

}  // namespace vt::platform
