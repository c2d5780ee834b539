#pragma once
// The reaper every child runs under (see platform/process.hpp), and the
// records on its socket. Internal to the Linux platform layer.
#include <cstdint>

namespace vt::platform::reaper {

// Client to reaper, one SOCK_SEQPACKET record each.
enum class Command : char {
  Go = 'G',             // the client holds the program: it may run and be reaped
  KillOnClose = 'K',    // end the whole tree when the socket closes
  NoKillOnClose = 'k',  // end only the program then
  EndTree = 'T',        // end the whole tree now, then answer TreeEnded
};

struct CommandRecord {
  Command command;
  std::uint64_t seq;
};

// Reaper to client.
enum class Event : char {
  Exited = 'X',     // the program has been reaped: its status
  TreeEnded = 'D',  // nothing of the tree is left (answers EndTree `seq`)
};

struct EventRecord {
  Event event;
  int how;    // the waitid si_code: CLD_EXITED, CLD_KILLED, CLD_DUMPED
  int value;  // the exit status or the signal
  std::int64_t user_usec;
  std::uint64_t seq;
};

// What the reaper is handed by the fork that makes it.
struct Start {
  int client_pid;
  int link;        // its end of the socket
  int report_fd;   // the spawn report pipe: a failure before the program runs
  const int* keep;  // descriptors the program needs (stdio sources, gate, report)
  int keep_count;
  // Runs in the program's process (forked by the reaper); never returns.
  void (*start_program)(const void* ctx, int parent_pid);
  const void* ctx;
};

// One record on the spawn report pipe: the program's "ready" (with its
// pid) or the step that failed before it could run, with its errno.
struct SpawnReport {
  int step;
  int err;
  int pid;
};

// Steps of the reaper itself (the program's own steps are process.cpp's).
inline constexpr int kStepSubreaper = 100;
inline constexpr int kStepFork = 101;

// Reaps the reapers of dropped slots that have ended since.
void sweep_late_reapers();

// The reaper's whole life, in the process just forked. Async-signal-safe.
[[noreturn]] void run(const Start& start);

}  // namespace vt::platform::reaper
