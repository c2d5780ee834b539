#pragma once
// How the Linux backend holds a child (see platform/process.hpp), and the
// state of one started child.
//
// Every child runs under a reaper of its own: a small process that is the
// parent of the program and, in the namespace form (what jobs' spawns get),
// the first process (pid 1) of a PID namespace of its own, with a mount namespace whose /proc shows that namespace (so
// the program's own numbers name it there), and with a user namespace
// where the client's ids are mapped to themselves when the client lacks
// the privilege for the others alone. Nothing inside can signal, stop or
// trace it (the kernel drops every signal from inside that it does not
// handle, SIGKILL and SIGSTOP included, and it is not dumpable), and when
// it ends, in any way, the kernel ends every process of its namespace. It
// ends with the client (parent-death signal). Where no namespace can be
// made (the kernel or a container forbids it), or a caller asks for it,
// the reaper is a child subreaper instead, in the client's namespace: the
// fallback form, which a program can still signal and stop (see README).
// Reapers are forked by one long-lived spawner thread, whose signals are
// all blocked, so that no signal handler of the client's ever runs in a
// reaper or in a program before its exec; callers on any thread hand the
// spawner their request and wait. A namespace-form reaper is made ahead of
// its program: a spare maker (one copy of the client, made once, that has
// given back the client's memory) makes each spare, with its namespaces, as
// the client's own child (CLONE_PARENT), and the next spawn hands the spare
// its program (an order: the program in a memfd, its descriptors by
// SCM_RIGHTS; the spare answers once it holds them, so a spare that died
// idle is replaced and took nothing). No spawn copies the client's page
// tables then, nor waits for namespaces to be built. The maker ends with
// the client; one killed or stopped from outside is replaced (each wait for
// it or a spare is bounded). Whatever the program starts stays below
// the reaper even when it leaves its session and loses its parent (orphans
// come back to the namespace's first process, or to the nearest
// subreaper), so "everything the program started" is always the reaper's
// tree, with or without a cgroup. The reaper:
// - relays the program's exit status (the client cannot wait for a process
//   that is not its own child), closes the child's exit notice right after,
//   and reaps every orphan of the tree;
// - ends the whole tree on request: every process of its namespace, or in
//   the fallback its own children (unreaped, so each number is still
//   theirs) until it has none left;
// - when the client's end of its socket closes (the client ended in any
//   way, SIGKILL included, or dropped the child): ends the whole tree when
//   a kill-on-close job holds the child, else only the program (as a
//   parent-death signal would) and, as a namespace's first process, stays
//   until what the program left has ended; then it exits;
// - ignores every signal but SIGCHLD, and lives in a session of its own, so
//   the signals of the client's terminal and group never end it before the
//   tree it holds;
// - is named "vt-job-reaper" in a process list and gives back the client's
//   memory it was forked with (it lives as long as its child, and would
//   otherwise keep the client's old pages alive as the client changes them).
// The client itself is no child subreaper: what a fallback reaper releases,
// and the orphans of processes the client did not start, go to the system's.
// The client reads /proc by the numbers of its own PID namespace: a client
// run under a reaper of its own (a test's stand-in) asks for the fallback.
//
// The spawner thread also reaps the reapers of dropped children, each when
// its pidfd says it has ended.
//
// Each program runs in its own session and process group (its pid is its
// group id), is killed when its reaper dies (parent-death signal, checked
// against the expected parent), starts with the default signal mask and
// dispositions, standard input from /dev/null unless piped, and inherits no
// descriptor beyond the three standard ones. The client signals a program
// only through its pidfd and a descendant only through a pidfd opened and
// checked while its parent was held (see `pinned_descendants`): a number
// that may have been handed out again is never signalled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "runtime/error.hpp"

namespace vt::platform {

// A process of a tree, held by a pidfd so that a signal can only reach it.
struct PinnedProcess;

// The state of one started child, shared by its `Child`, its
// `ProcessHandle`s and the jobs it belongs to (safe to use from several
// threads): the program (by its pidfd), its reaper (the client's own
// child) and the socket to the reaper, over which the program's status
// arrives. Dropping the last holder closes the socket: the reaper ends (the
// whole tree first if a kill-on-close job holds it) and is reaped.
class ProcessSlot {
 public:
  struct Reaper {
    int pid = 0;
    UniqueFd pidfd;
    UniqueFd link;  // SOCK_SEQPACKET
  };
  ProcessSlot(int pid, UniqueFd pidfd, std::uint64_t start_time, Reaper reaper, TreeForm form);
  ~ProcessSlot();
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;

  int pid() const { return pid_; }
  std::uint64_t start_time() const { return start_time_; }
  int reaper_pid() const { return reaper_.pid; }
  TreeForm form() const { return form_; }
  // The program has run its exec: until then it runs the client's image.
  bool exec_done() const { return exec_done_.load(std::memory_order_acquire); }
  void mark_exec_done() { exec_done_.store(true, std::memory_order_release); }
  // True once the program's status is known (it has been reaped).
  bool reaped() const;
  std::optional<ExitStatus> status() const;

  // For the spawner, once the client holds the program and has admitted it:
  // lets the reaper run it and reap it.
  SysResult<void> start();

  // SIGKILL to the program through its pidfd; does nothing once it is gone.
  SysResult<void> kill();
  // Asks the reaper to end the whole tree (the program and everything it
  // started), and waits until nothing of it is left or `limit` has passed;
  // true when the tree has ended. A reaper that has not answered by then
  // is killed, and in the fallback form so is every process of its tree
  // (through pidfds); that wait is bounded by `limit` once more.
  SysResult<bool> end_tree(std::chrono::milliseconds limit);
  // The same in two steps, so that a job can end all its trees at once. In
  // the fallback form the client first kills the tree itself and wakes a
  // reaper that was stopped.
  SysResult<std::uint64_t> request_end_tree();
  bool await_end_tree(std::uint64_t ticket, std::chrono::steady_clock::time_point until);
  // For a tree whose end was not answered in time: kills the reaper (in the
  // fallback form the tree too) and waits until `until` for its end; true
  // once it is gone.
  bool kill_reaper(std::chrono::steady_clock::time_point until);
  // SIGKILL to the reaper, without waiting for its end.
  void kill_reaper_now();
  // A kill-on-close job holds (on) or releases (off) the tree: while any
  // holds it, the reaper ends the whole tree if the client dies.
  SysResult<void> hold_kill_on_close(bool on);

  // The processes of the tree now, zombies included: the program while it
  // is unreaped and all its descendants.
  std::vector<PinnedProcess> tree() const;
  // User time of the tree's processes already reaped (by the reaper, or by
  // their parents and then by the reaper), in clock ticks.
  std::uint64_t reaped_user_ticks() const;

  // The status once the program has ended; nullopt while it runs.
  SysResult<std::optional<ExitStatus>> try_reap();
  // Waits until the program ends (never holding the lock while blocked).
  SysResult<ExitStatus> reap();
  // Waits at most `limit` for it to end.
  SysResult<std::optional<ExitStatus>> reap_within(std::chrono::milliseconds limit);

  // A job that is about to kill the program records the exit code it reports.
  void set_job_exit_code(int code);

 private:
  using Clock = std::chrono::steady_clock;
  // Reads the reaper's records until `done` holds or `until` has passed
  // (nullopt: no limit). One thread reads at a time; the others wait for it.
  bool pump(const std::function<bool()>& done, std::optional<Clock::time_point> until);
  void kill_tree_directly() const;
  void lost_reaper_locked();
  SysResult<void> send_locked(char command, std::uint64_t seq);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  const int pid_;
  const UniqueFd pidfd_;
  const std::uint64_t start_time_;
  const TreeForm form_;
  std::atomic<bool> exec_done_{false};
  Reaper reaper_;  // the socket is closed first when the slot is dropped
  std::optional<ExitStatus> status_;
  std::optional<int> job_exit_code_;
  std::uint64_t tickets_ = 0;  // tree ends asked for
  std::uint64_t ended_ = 0;    // the latest one the reaper answered
  bool reaper_gone_ = false;   // its socket closed: no record will come
  int kill_on_close_holds_ = 0;
};

// Runs after the fork, before the program may be reaped: on the caller's
// thread once the program has exec'd, or with `admit_before_exec` on the
// spawner thread before it may exec (the program waits for that, which
// costs a round trip: only a cgroup needs it). When it fails,
// the child is killed and reaped and the spawn fails with its error.
using AdmitFn = std::function<SysResult<void>(const std::shared_ptr<ProcessSlot>&)>;

// `spawn` with `admit` run on the child (see above).
SysResult<Child> spawn(const SpawnSpec& desc, const AdmitFn& admit, bool admit_before_exec = true);

}  // namespace vt::platform
