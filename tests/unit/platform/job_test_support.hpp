#pragma once
// What the process and job tests share: programs to start, and a view of
// the process table read straight from /proc, without the code under test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/job.hpp"
#include "platform/process.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::platform::test {

using namespace std::chrono_literals;

// The variable that turns a test binary into one of its helper modes.
inline constexpr const char* kHelperVar = "VT_JOB_TEST_HELPER";

inline const std::vector<std::pair<std::string, std::string>>& base_env() {
  static const std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin:/bin"}};
  return env;
}

inline SpawnSpec sh(std::string script, Stdio out = Stdio::Null) {
  SpawnSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = base_env();
  s.stdout_mode = out;
  s.stderr_mode = Stdio::Inherit;
  return s;
}

// `program` itself, no shell between.
inline SpawnSpec plain(std::string program, std::vector<std::string> args) {
  SpawnSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.env = base_env();
  s.stderr_mode = Stdio::Inherit;
  return s;
}

// This test binary, run again in helper mode `mode`.
inline SpawnSpec helper(const std::string& mode, Stdio out = Stdio::Null) {
  SpawnSpec s;
  s.program = std::filesystem::read_symlink("/proc/self/exe").string();
  s.env = base_env();
  s.env.emplace_back(kHelperVar, mode);
  s.stdout_mode = out;
  s.stderr_mode = Stdio::Inherit;
  // A helper stands in for a client, which reads /proc by the numbers of
  // the namespace that /proc was mounted in: it runs in the test's own.
  s.form = TreeForm::Shared;
  return s;
}

inline Job make_job(JobLimits limits) {
  auto job = Job::create();
  EXPECT_TRUE(job.has_value());
  EXPECT_TRUE(job->set_limits(limits).has_value());
  return std::move(*job);
}

inline JobLimits kill_on_close() {
  JobLimits l;
  l.kill_on_close = true;
  return l;
}

// A bounded wait for a condition, never a guess at how long something takes.
using vt::test::eventually;

[[noreturn]] inline void pause_forever() {
  for (;;) ::pause();
}

// A process as the test saw it.
struct Proc {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';
  unsigned long long start = 0;
};

inline std::optional<Proc> stat_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream f(line.substr(close + 2));
  Proc p;
  p.pid = pid;
  f >> p.state >> p.ppid >> p.pgid >> p.sid;
  std::string skip;
  for (int field = 7; field < 22; ++field) f >> skip;
  f >> p.start;
  return p;
}

// Running (not a zombie) and still the process that was seen.
inline bool running(const Proc& p) {
  auto now = stat_of(p.pid);
  return now && now->start == p.start && now->state != 'Z' && now->state != 'X';
}

// Gone from the table: ended and reaped.
inline bool reaped(const Proc& p) {
  auto now = stat_of(p.pid);
  return !now || now->start != p.start;
}

inline std::vector<int> all_pids() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) out.push_back(pid);
  }
  return out;
}

inline std::vector<Proc> descendants(int root) {
  std::vector<Proc> all;
  for (int pid : all_pids()) {
    if (auto p = stat_of(pid)) all.push_back(*p);
  }
  std::vector<Proc> out;
  std::set<int> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (parents.contains(p.ppid) && !parents.contains(p.pid)) {
        parents.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// The child and every process under it once `count` descendants exist.
inline std::vector<Proc> family(const Child& c, std::size_t count) {
  std::vector<Proc> d;
  eventually(
      [&] {
        d = descendants(c.pid());
        return d.size() >= count;
      },
      2s);
  if (auto self = stat_of(c.pid())) d.insert(d.begin(), *self);
  return d;
}

inline std::vector<std::string> argv_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// A number no other test run uses, for a `sleep` whose argv marks it: the
// survivors of a test are found by it wherever they were re-parented.
inline std::string unique_marker(int index) {
  return "300." + std::to_string(::getpid()) + std::to_string(100 + index);
}

// Processes running `sleep <marker>` (zombies and other commands aside).
inline std::vector<Proc> marked(const std::string& marker) {
  std::vector<Proc> out;
  for (int pid : all_pids()) {
    auto argv = argv_of(pid);
    if (argv.size() == 2 && argv[1] == marker && argv[0].ends_with("sleep")) {
      if (auto p = stat_of(pid); p && running(*p)) out.push_back(*p);
    }
  }
  return out;
}

// Every process whose argv still holds `marker`, zombies included.
inline bool any_trace_of(const std::string& marker) {
  for (int pid : all_pids()) {
    for (const auto& a : argv_of(pid)) {
      if (a == marker) return true;
    }
  }
  return false;
}

// Ends what a failed test left: each marked process through a pidfd, after
// checking that the pidfd's process is still the marked one.
inline void kill_marked(const std::string& marker) {
  for (const auto& p : marked(marker)) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0) continue;
    if (running(p)) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char ch;
    if (::read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return out;
    out.push_back(ch);
  }
  return out;
}

inline std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "RssAnon"); nullopt when absent.
inline std::optional<unsigned long long> status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

}  // namespace vt::platform::test
