#pragma once
// cgroup v2 leaves: where the client's own cgroup is writable and passes
// the pids and memory controllers on, each job gets a leaf of its own, and
// pids.max, memory.max and cgroup.kill hold its limits in the kernel
// (cpu.stat counts its time). The job keeper ends and removes the leaves of
// kill-on-close jobs after the client dies.
//
// Linux only: included by the backend's files and the platform's tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace vt::platform {

// A cgroup v2 leaf for one job, made under the client's own cgroup.
class CgroupLeaf {
 public:
  // None unless the client's cgroup is writable and passes the pids and
  // memory controllers on to its children.
  static std::optional<CgroupLeaf> create();
  ~CgroupLeaf();  // removes the leaf once it is empty
  CgroupLeaf(CgroupLeaf&& o) noexcept;
  CgroupLeaf& operator=(CgroupLeaf&&) = delete;
  CgroupLeaf(const CgroupLeaf&) = delete;

  const std::string& dir() const { return dir_; }
  bool has_kill() const { return has_kill_; }

  SysResult<void> set_pids_max(std::optional<std::uint32_t> n);
  SysResult<void> set_memory_max(std::optional<std::uint64_t> bytes);
  SysResult<void> add(int pid);
  SysResult<void> kill_all();
  std::vector<int> pids() const;
  // User CPU time of every process that ever ran in the leaf.
  std::optional<std::uint64_t> user_usec() const;

 private:
  CgroupLeaf(std::string dir, bool has_kill) : dir_(std::move(dir)), has_kill_(has_kill) {}
  std::string dir_;
  bool has_kill_ = false;
};

// The keeper's list of kill-on-close leaves (see keeper.hpp): registered
// leaves are ended and removed once the client is gone.
SysResult<void> keeper_register_cgroup(const std::string& dir);
SysResult<void> keeper_unregister_cgroup(const std::string& dir);

}  // namespace vt::platform
