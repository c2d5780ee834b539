// cgroup v2 leaves for jobs, where the client's cgroup allows them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/fd.hpp"
#include "platform/job.hpp"
#include "platform/linux/cgroup_leaf.hpp"
#include "platform/small_file.hpp"

namespace vt::platform {

namespace {

// Control files list a few numbers or words, cgroup.procs one line per
// process; the mount table of a busy system may run to a few hundred lines.
constexpr std::size_t kControlFileMax = 1 << 20;
constexpr std::size_t kMountTableMax = 4 << 20;

// The whole file, "" when unreadable.
std::string read_text(const std::string& path, std::size_t max = kControlFileMax) {
  auto text = read_small_file(path, max);
  return text ? std::move(*text) : std::string();
}

SysResult<void> write_text(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError::last("open", path));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(SysError::last("write", path));
  }
  return {};
}

bool has_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The folder of the client's own cgroup in the cgroup v2 tree, or "".
std::string own_cgroup_dir() {
  std::string rel;
  {
    std::istringstream in(read_text("/proc/self/cgroup"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("0::", 0) == 0) rel = line.substr(3);
    }
  }
  if (rel.empty()) return {};
  std::istringstream in(read_text("/proc/self/mountinfo", kMountTableMax));
  std::string line;
  while (std::getline(in, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream f(line.substr(0, dash));
    std::string id, parent, dev, root, mount;
    f >> id >> parent >> dev >> root >> mount;
    root = unescape(root);
    mount = unescape(mount);
    if (root == "/") return mount + (rel == "/" ? "" : rel);
    if (rel.rfind(root, 0) == 0) return mount + rel.substr(root.size());
  }
  return {};
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

constexpr std::string_view kLeafPrefix = "vt-job-";

// Leaves of clients that died without removing them (no keeper ran): empty
// ones are removed, busy ones stay.
void sweep_stale_leaves(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kLeafPrefix)) continue;
    name.remove_prefix(kLeafPrefix.size());
    int pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || pid == ::getpid() || exists("/proc/" + std::to_string(pid))) continue;
    ::rmdir((parent + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

}  // namespace

std::optional<CgroupLeaf> CgroupLeaf::create() {
  std::string parent = own_cgroup_dir();
  if (parent.empty()) return std::nullopt;
  std::string sub = read_text(parent + "/cgroup.subtree_control");
  if (!has_word(sub, "pids") || !has_word(sub, "memory")) return std::nullopt;
  sweep_stale_leaves(parent);
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string dir =
        parent + "/" + std::string(kLeafPrefix) + std::to_string(::getpid()) + "-" + std::to_string(stamp + attempt);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      if (!exists(dir + "/pids.max") || !exists(dir + "/memory.max")) {
        ::rmdir(dir.c_str());
        return std::nullopt;
      }
      return CgroupLeaf(dir, exists(dir + "/cgroup.kill"));
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

CgroupLeaf::CgroupLeaf(CgroupLeaf&& o) noexcept : dir_(std::move(o.dir_)), has_kill_(o.has_kill_) { o.dir_.clear(); }

CgroupLeaf::~CgroupLeaf() {
  if (dir_.empty()) return;
  // Exited processes leave the leaf a moment after they are killed.
  for (int i = 0; i < 100; ++i) {
    if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
    if (read_text(dir_ + "/cgroup.events").find("populated 1") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SysResult<void> CgroupLeaf::set_pids_max(std::optional<std::uint32_t> n) {
  return write_text(dir_ + "/pids.max", n ? std::to_string(*n) : "max");
}

SysResult<void> CgroupLeaf::set_memory_max(std::optional<std::uint64_t> bytes) {
  return write_text(dir_ + "/memory.max", bytes ? std::to_string(*bytes) : "max");
}

SysResult<void> CgroupLeaf::add(int pid) { return write_text(dir_ + "/cgroup.procs", std::to_string(pid)); }

SysResult<void> CgroupLeaf::kill_all() {
  if (!has_kill_) return std::unexpected(SysError{"open", ENOENT, dir_ + "/cgroup.kill"});
  return write_text(dir_ + "/cgroup.kill", "1");
}

std::vector<int> CgroupLeaf::pids() const {
  std::vector<int> out;
  std::istringstream in(read_text(dir_ + "/cgroup.procs"));
  int pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

std::optional<std::uint64_t> CgroupLeaf::user_usec() const {
  std::istringstream in(read_text(dir_ + "/cpu.stat"));
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v) {
    if (key == "user_usec") return v;
  }
  return std::nullopt;
}

bool job_limits_held_by_system() { return CgroupLeaf::create().has_value(); }

}  // namespace vt::platform
