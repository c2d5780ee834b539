// The process table as /proc shows it.
#include "platform/linux/process_table.hpp"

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

#include "platform/linux/spawner_thread.hpp"
#include "platform/small_file.hpp"

namespace vt::platform {

namespace {

// Caps on what a /proc read may hold. A stat line is a few hundred bytes; a
// status text about two kilobytes; a children list about eight bytes per
// child, and a bound far beyond any real tree.
constexpr std::size_t kStatMax = 4096;
constexpr std::size_t kStatusMax = 64 * 1024;
constexpr std::size_t kChildrenMax = 1 << 20;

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
  for (int tid : tids) {
    auto text =
        read_small_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", kChildrenMax);
    if (text) append_pids(*text, out);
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
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat", kStatMax);
  if (!text) return std::nullopt;
  std::string_view s(*text);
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
      case 3:
        info.state = tok.empty() ? '?' : tok[0];
        break;
      case 4:
        parse_num(tok, info.ppid);
        break;
      case 5:
        parse_num(tok, info.pgid);
        break;
      case 6:
        parse_num(tok, info.sid);
        break;
      case 14:
        parse_num(tok, info.user_ticks);
        break;
      case 16: {
        long long v = 0;  // signed in the kernel's format
        if (parse_num(tok, v) && v > 0) info.child_user_ticks = static_cast<std::uint64_t>(v);
        break;
      }
      case 22:
        got_start = parse_num(tok, info.start_time);
        break;
      default:
        break;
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

std::optional<std::uint64_t> process_data_bytes(int pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/status", kStatusMax);
  if (!text) return std::nullopt;
  std::string_view s(*text);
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

namespace {

// True while the pidfd's process is unreaped (a zombie counts): signal 0
// checks that it exists and sends nothing.
bool pidfd_held(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0; }

}  // namespace

SysResult<void> PinnedProcess::kill() const {
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(SysError::last("pidfd_send_signal"));
  }
  return {};
}

bool PinnedProcess::held() const { return pidfd_held(pidfd.get()); }

std::vector<PinnedProcess> pinned_descendants(int root) {
  std::vector<PinnedProcess> out;
  // (pid, index in `out` of its entry; -1 for the root, which the caller holds)
  std::vector<std::pair<int, long>> todo{{root, -1}};
  while (!todo.empty()) {
    auto [parent, at] = todo.back();
    todo.pop_back();
    for (int pid : child_pids(parent)) {
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!fd) continue;
      auto info = read_process(pid);
      // The stat read belongs to the pidfd's process if it is still held
      // after the read; it was the child of ours if the parent it names was
      // still held then too (a held process keeps its number).
      if (!info || info->ppid != parent || !pidfd_held(fd.get())) continue;
      if (at >= 0 && !pidfd_held(out[static_cast<std::size_t>(at)].pidfd.get())) continue;
      out.push_back(PinnedProcess{*info, std::move(fd)});
      todo.emplace_back(pid, static_cast<long>(out.size() - 1));
    }
  }
  return out;
}

}  // namespace vt::platform
