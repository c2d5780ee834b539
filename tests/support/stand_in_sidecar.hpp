#pragma once
// A sidecar tree built at test time in a fresh temporary folder, laid out
// as the client looks for it (<source>/resources/sidecar), whose runtimes
// are the system's own:
//   python/bin/python3     runs the system's python3
//   node/bin/node          runs the system's node (left out on request)
//   launch_exec_host.py    the exec host: writes launcher-<pid>-<pid
//                          namespace>.json into its --data-dir (its
//                          arguments, its parent's number as it sees it,
//                          whether VT_EXEC_TOKEN equals the token file, the
//                          file's mode, the pid of the one grandchild it
//                          starts), then sleeps until it is killed; on
//                          request it first sends SIGKILL to its parent
//   rpa/rpa_client.mjs     prints its arguments as a JSON array (left out
//                          on request)
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::test {

struct StandInParts {
  bool node = true;
  bool rpa = true;
  // The launcher's first act: SIGKILL to its parent (its reaper).
  bool host_kills_its_reaper = false;
};

class StandInSidecar {
 public:
  explicit StandInSidecar(StandInParts parts = {});
  ~StandInSidecar();
  StandInSidecar(const StandInSidecar&) = delete;
  StandInSidecar& operator=(const StandInSidecar&) = delete;

  // What VT_DEV_SOURCE_DIR names for the client to find dir().
  const std::filesystem::path& source_dir() const { return root_; }
  // The sidecar folder itself, canonical.
  std::filesystem::path dir() const { return root_ / "resources" / "sidecar"; }

  // The record the launcher with process id `pid` (as the caller's PID
  // namespace numbers it) wrote into `data_dir`, once it is complete
  // (written whole by a rename), with "pid" and "grandchild_pid" as the
  // caller numbers them ("ppid" and "argv" as the launcher saw them).
  static std::optional<nlohmann::json> launcher_record(const std::filesystem::path& data_dir, int pid);
  // The number the client's log gives the exec host it started ("执行宿主已启动
  // pid=N"), the client's own number for it; 0 until that line is there.
  static int started_host_pid(const std::string& client_log);

 private:
  std::filesystem::path root_;
};

// A process seen once, by number and start time, so that a number handed
// out again later never passes for it (the launcher's host and grandchild
// are judged this way).
struct SeenProcess {
  explicit SeenProcess(int pid);
  int pid = 0;
  unsigned long long start = 0;  // clock ticks after boot; 0: not running when seen
  // Ended and reaped, or never seen running.
  bool gone() const;
  // Gone, or ended and not reaped yet (a zombie).
  bool ended() const;
};

// The system's executable `name` (links resolved), looked for in the usual
// system folders before PATH; empty when there is none.
std::filesystem::path system_program(const std::string& name);

}  // namespace vt::test
