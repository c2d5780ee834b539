#pragma once
// Starts the client binary as a child with a chosen environment, for tests
// of the real process. The child is killed and reaped if still running when
// the runner goes away.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

class ClientProcess {
 public:
  // env: the full environment of the child (nothing is inherited).
  ClientProcess(const std::string& binary, std::vector<std::string> args, std::map<std::string, std::string> env);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Exit status (or 128 + signal) once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// The environment for a client run in a throwaway profile at `home`.
std::map<std::string, std::string> client_env(const std::filesystem::path& home);

// The same for a client that opens its window under the test display.
std::map<std::string, std::string> window_client_env(const std::filesystem::path& home);

// Writes the profile's config.json at `home`: logged in to `ws_url` with
// `token`, nothing else set. Returns the file's path.
std::filesystem::path write_client_config(const std::filesystem::path& home, const std::string& ws_url,
                                          const std::string& token);

// Runs `work(process)` in each of `processes` forked children at once and
// waits for them all: how many failed (returned false, ended otherwise
// than by a clean exit, or could not be forked).
int failures_in_processes(int processes, const std::function<bool(int process)>& work);

// Polls `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// The text of today's client log under `home`, or "".
std::string client_log(const std::filesystem::path& home);

// The number `pid` has in its own (innermost) PID namespace, from the
// NSpid line of its status; 0 when unreadable. A process that runs in no
// namespace of its own has the caller's number there.
int innermost_pid(int pid);
// The child of `pid` whose number in its own PID namespace is `inner`; 0
// when there is none (a number a program in a namespace reports, turned
// into the caller's).
int child_known_as(int pid, int inner);
// The peak resident memory of `pid` (VmHWM) in KiB; 0 when unreadable.
long peak_kib(int pid);
// The resident memory of `pid` now (VmRSS) in KiB; 0 when unreadable.
long resident_kib(int pid);

}  // namespace vt::test
