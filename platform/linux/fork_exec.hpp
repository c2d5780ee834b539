#pragma once
// The fork-and-exec path: what a program's process needs, prepared before
// the fork, and the way from a reaper's fork to the program's exec. Internal
// to the spawn.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/linux/reaper.hpp"
#include "platform/process.hpp"

namespace vt::platform::spawning {

// Everything the child needs, built before the fork: after it only
// async-signal-safe calls are made.
struct Prepared {
  std::vector<std::string> arg_strings, env_strings, candidates;
  std::vector<char*> argv, envp;
  std::vector<const char*> candidate_ptrs;
  std::string cwd;
  bool has_cwd = false;
  UniqueFd cwd_dir;  // the folder to change into, in place of `cwd`
  UniqueFd devnull;
  UniqueFd child_end[3];   // -1: inherit
  UniqueFd parent_end[3];  // the pipes' other ends
  bool has_cpu = false, has_data = false, has_nproc = false;
  rlimit cpu{}, data{}, nproc{};
  // RLIMIT_NPROC asked for: set only where the reaper has a user namespace
  // of its own (has_nproc then), where it counts the job's tasks alone.
  std::optional<rlimit> nproc_wanted;
  int max_fd = 1024;
  pid_t client = 0;
  bool pid_namespace = false;  // the program's own pid is not the client's number for it
  bool gated = true;           // the program waits for its admission before the exec
};

// A reaper just forked, with the client's ends of its pipes and socket.
struct Forked {
  pid_t rpid = 0;
  UniqueFd reaper_pidfd, link, report, notice, gate;
  TreeForm form = TreeForm::Shared;
};

// How the program's process of `p` is set up before its exec.
reaper::ProgramRules rules_of(const Prepared& p);

// Runs in the program's process, forked by its reaper (`parent`):
// async-signal-safe calls only.
[[noreturn]] void start_program(const reaper::Program& p, int parent);

// How long a reaper or the spare maker may take to answer: their answers
// come within milliseconds, unless something holds them (one stuck in the
// kernel, or a fork of a large client on a loaded machine); one that has
// not answered by then is killed, and the spawn fails or takes a new one.
constexpr int kAnswerWaitMs = 30'000;
// A spare or maker stopped from outside is woken (SIGCONT) this often
// while it is waited for, so that a stop costs a spawn no more than this.
constexpr int kWakeEveryMs = 100;

// Until `fd` is readable, at most `ms`; false on a time-out. While it
// waits, the process of `wake` (a pidfd, or -1) is continued now and then.
bool readable_within(int fd, int ms, int wake = -1);

// One record from `link` into `record` (its length, or -1 with errno),
// with the descriptor that rode along, if any, in `fd`.
ssize_t recv_with_fd(int link, void* record, std::size_t len, UniqueFd& fd);

}  // namespace vt::platform::spawning
