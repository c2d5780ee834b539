// The process table as /proc shows it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vt::platform {

namespace {

// Reads a small /proc file whole; -1 with errno on failure.
long read_small(const std::string& path, char* buf, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<long>(got);
}

template <class T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

void append_pids(std::string_view text, std::vector<int>& out) {
  while (!text.empty()) {
    auto sp = text.find_first_of(" \n");
    std::string_view tok = text.substr(0, sp);
    int pid = 0;
    if (!tok.empty() && parse_num(tok, pid)) out.push_back(pid);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
}

// False when the kernel has no per-thread "children" lists.
bool children_lists_exist() { return ::access("/proc/thread-self/children", F_OK) == 0 || errno != ENOENT; }

// Children of the threads `tids` of process `pid`, from their lists.
void children_of_tasks(int pid, const std::vector<int>& tids, std::vector<int>& out) {
  char buf[8192];
  for (int tid : tids) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children";
    long n = read_small(path, buf, sizeof buf);
    if (n > 0) append_pids(std::string_view(buf, static_cast<std::size_t>(n)), out);
  }
}

std::vector<int> numeric_entries(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int v = 0;
    if (parse_num(std::string_view(e->d_name), v)) out.push_back(v);
  }
  ::closedir(d);
  return out;
}

// Without per-thread lists: every process whose parent is `pid`.
std::vector<int> children_by_scan(int pid) {
  std::vector<int> out;
  for (int p : numeric_entries("/proc")) {
    if (auto info = read_process(p); info && info->ppid == pid) out.push_back(p);
  }
  return out;
}

}  // namespace

std::optional<ProcessInfo> read_process(int pid) {
  if (pid <= 0) return std::nullopt;
  char buf[2048];
  long n = read_small("/proc/" + std::to_string(pid) + "/stat", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses; fields follow the last ')'.
  auto close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return std::nullopt;
  s.remove_prefix(close + 2);
  ProcessInfo info;
  info.pid = pid;
  int field = 3;  // the state is field 3 of the line
  bool got_start = false;
  while (!s.empty() && field <= 22) {
    auto sp = s.find(' ');
    std::string_view tok = s.substr(0, sp);
    switch (field) {
      case 3: info.state = tok.empty() ? '?' : tok[0]; break;
      case 4: parse_num(tok, info.ppid); break;
      case 5: parse_num(tok, info.pgid); break;
      case 6: parse_num(tok, info.sid); break;
      case 14: parse_num(tok, info.user_ticks); break;
      case 16: {
        long long v = 0;  // signed in the kernel's format
        if (parse_num(tok, v) && v > 0) info.child_user_ticks = static_cast<std::uint64_t>(v);
        break;
      }
      case 22: got_start = parse_num(tok, info.start_time); break;
      default: break;
    }
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
    ++field;
  }
  if (!got_start) return std::nullopt;
  return info;
}

std::vector<int> child_pids(int pid) {
  std::vector<int> out;
  if (!children_lists_exist()) return children_by_scan(pid);
  children_of_tasks(pid, numeric_entries("/proc/" + std::to_string(pid) + "/task"), out);
  return out;
}

std::vector<int> own_child_pids() {
  int self = ::getpid();
  if (!children_lists_exist()) return children_by_scan(self);
  std::vector<int> tids{self};
  if (int sp = spawner_thread_id(); sp != 0 && sp != self) tids.push_back(sp);
  std::vector<int> out;
  children_of_tasks(self, tids, out);
  return out;
}

std::optional<std::uint64_t> process_data_bytes(int pid) {
  char buf[4096];
  long n = read_small("/proc/" + std::to_string(pid) + "/status", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<std::size_t>(n));
  auto at = s.find("\nVmData:");
  if (at == std::string_view::npos) return std::nullopt;
  s.remove_prefix(at + 8);
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  s.remove_prefix(first);
  std::uint64_t kb = 0;
  auto end = s.find(' ');
  if (!parse_num(s.substr(0, end), kb)) return std::nullopt;
  return kb * 1024;
}

std::uint64_t clock_ticks_per_second() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<std::uint64_t>(t) : 100;
}

SysResult<void> kill_if_same(int pid, std::uint64_t start_time) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(SysError::last("pidfd_open"));
  }
  UniqueFd pidfd(fd);
  // The pidfd pins the identity: if the start time still matches now, the
  // signal below can only reach that same process.
  auto info = read_process(pid);
  if (!info || info->start_time != start_time) return {};
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(SysError::last("pidfd_send_signal"));
  }
  return {};
}

}  // namespace vt::platform
