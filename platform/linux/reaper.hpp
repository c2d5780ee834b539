#pragma once
// The reaper every child runs under (see process_slot.hpp), and the
// records on its socket. Internal to the Linux platform layer.
#include <sys/resource.h>

#include <cstdint>

namespace vt::platform::reaper {

// Client to reaper, one SOCK_SEQPACKET record each.
enum class Command : char {
  Go = 'G',             // the client holds the program: it may run and be reaped
  KillOnClose = 'K',    // end the whole tree when the socket closes
  NoKillOnClose = 'k',  // end only the program then
  EndTree = 'T',        // end the whole tree now, then answer TreeEnded
  // To a spare reaper: start this program. Its descriptors ride along
  // (SCM_RIGHTS, in the order of `OrderFd`; `seq` says how many).
  Order = 'O',
  // To the spare maker: make a spare reaper; it answers with a MadeSpare.
  MakeSpare = 'M',
};

// The spare maker's answer: the spare's pid, its socket's other end riding
// along (SCM_RIGHTS); or the errno of the step that failed (pid 0).
struct MadeSpare {
  int pid;
  int err;
};

// The descriptors of an Order, in this order; the gate only for a gated
// program.
enum OrderFd : int {
  kOrderBlob,
  kOrderReport,
  kOrderNotice,
  kOrderStdin,
  kOrderStdout,
  kOrderStderr,
  kOrderCwd,
  kOrderGate
};
inline constexpr int kOrderFds = kOrderGate + 1;

struct CommandRecord {
  Command command;
  std::uint64_t seq;
};

// Reaper to client.
enum class Event : char {
  Started = 'S',    // the program has exec'd or failed to: its pidfd rides along (SCM_RIGHTS)
  Exited = 'X',     // the program has been reaped: its status
  TreeEnded = 'D',  // nothing of the tree is left (answers EndTree `seq`)
  Accepted = 'A',   // a spare took its Order (until then, one that dies took nothing)
};

struct EventRecord {
  Event event;
  int how;    // the waitid si_code: CLD_EXITED, CLD_KILLED, CLD_DUMPED
  int value;  // the exit status or the signal
  std::int64_t user_usec;
  std::uint64_t seq;
};

// How the program's process is set up before its exec, beside its texts.
struct ProgramRules {
  int max_fd;  // where closing descends to without close_range
  bool gated;  // it waits for a word on its gate before its exec
  bool has_cpu, has_data, has_nproc;
  rlimit cpu, data, nproc;
};

// What the program's process needs until its exec, in plain memory (no
// allocation happens after the fork).
struct Program {
  const char* const* candidates;  // the paths to try, in order; null-ended
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: where the process already is
  int cwd_fd;       // -1, or a folder to change to first (a spare's client's)
  int stdio[3];     // -1: the reaper's own
  int gate_fd;      // a gated program's gate
  int report_fd;    // the spawn report pipe: a failure before the program runs
  ProgramRules rules;
};

// An order's program as one blob (a memfd's content): this header, then
// offset arrays (each ended by a 0) and NUL-ended texts; offsets count from
// the blob's start, and its last byte is a NUL.
struct OrderBlob {
  std::uint64_t size;
  std::uint64_t candidates, argv, envp;  // offset arrays
  std::uint64_t cwd;                     // a text, or 0
  ProgramRules rules;
};

// What the reaper is handed by the fork that makes it.
struct Start {
  int client_pid;
  int link;  // its end of the socket
  // The program, or nullptr for a spare reaper, which is made ahead of its
  // program and waits for an Order (namespace form only).
  const Program* program;
  int exit_notice;  // closed once the program's status has been sent
  const int* keep;  // descriptors the program needs (stdio sources, gate, report)
  int keep_count;
  // The first process of a PID namespace of its own (made by the fork); with
  // a user namespace too, where the client's ids are mapped to themselves.
  bool pid_namespace;
  bool user_namespace;
  unsigned uid, gid;
  // Runs in the program's process (forked by the reaper); never returns.
  void (*start_program)(const Program& program, int parent_pid);
};

// One record on the spawn report pipe: the step that failed before the
// program could run, with its errno; or, for a gated program, its "ready"
// (with its pid) before it waits at the gate.
struct SpawnReport {
  int step;
  int err;
  int pid;
};

// Steps of the reaper itself (the program's own steps are fork_exec.cpp's).
inline constexpr int kStepSubreaper = 100;
inline constexpr int kStepFork = 101;
inline constexpr int kStepIdMap = 102;
inline constexpr int kStepProc = 103;

// In a process just made with CLONE_NEWUSER: the ids `uid` and `gid` mapped
// to themselves (setgroups denied, as an unprivileged map requires). 0 or
// the errno. Async-signal-safe.
int map_own_ids(unsigned uid, unsigned gid);

// In a process just made with CLONE_NEWPID | CLONE_NEWNS, as the first
// process of its PID namespace: mounts no longer propagate out, and /proc
// shows that namespace, so that a program's own numbers name it there.
// 0 or the errno. Async-signal-safe.
int mount_own_proc();

// Hands the pidfd of a reaper whose slot was dropped to the spawner thread,
// which reaps it once it has ended (the pidfd turns readable then).
void reap_when_ended(int pidfd);

// The reaper's whole life, in the process just forked. Async-signal-safe.
[[noreturn]] void run(const Start& start);

// The spare maker: a copy of the client that has given back its memory,
// and makes spare reapers on request (`spare` with their namespaces in
// `clone_flags`) as children of the client (CLONE_PARENT), so that the
// client's own page tables are never copied for one. It ends with the
// client, or when its socket `link` closes. Async-signal-safe.
[[noreturn]] void run_maker(int client_pid, int link, unsigned long clone_flags, const Start& spare);

}  // namespace vt::platform::reaper
