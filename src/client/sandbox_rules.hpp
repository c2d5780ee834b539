#pragma once
// The sandbox rules record: how tightly the programs of exec.run are held,
// and which extra folders count as writable roots. Its loading (file,
// switches, root checks) and its process-wide cell live elsewhere.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::client {

// Members in the file's declared order, then the refused roots.
struct SandboxRules {
  std::uint32_t max_processes = 16;               // most processes alive at once in one run's job; 0 = no limit
  std::uint64_t max_memory_mb = 1024;             // MiB, for the job and for each of its processes; 0 = no limit
  std::uint64_t max_cpu_secs = 300;               // CPU seconds of one run's job; 0 = no limit
  bool kill_on_close = true;                      // closing the run's job ends its processes
  bool enabled = true;                            // false: the job only ends its processes when closed
  std::vector<std::string> extra_write_roots;     // accepted roots, canonical paths
  std::vector<std::string> rejected_extra_roots;  // "entry" + reason; never read from the file

  bool operator==(const SandboxRules&) const = default;
};

}  // namespace vt::client
