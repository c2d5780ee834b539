// A program run beside its floor, in one run.
//
// The floor: posix_spawn + waitpid of the same program from this process.
// Beside it:
//   job run   a sandbox job with the default rules, the program spawned
//             into it with its output piped, its exit awaited on the
//             child's exit notice, the job closed;
//   exec.run  the control plane's method in this process (no socket):
//             checks, job, spawn, streams and exit awaited on the async
//             runtime, job closed, reply built.
// For `true`, `echo hi` and `sh -c true` (exec.run allows no `true`, so its
// row has no exec.run figure: `sh -c true` is exec.run's own row), and 100
// runs of `echo` in a row, the ways taken in turn each round. Medians of the rounds and their ratio to the
// floor's (goal: at most 2x); then what one
// job run's steps cost (medians), and the load average before and after.
//
// Whether the machine is quiet enough for the ratios to say much: the CPU
// time all cores spent per run of the 100 in a row (from /proc/stat), and how
// much one busy thread beside it slows the floor. Where cores share what is
// under them (a guest whose vCPUs share the host's), a job's own reaper
// slows its program the same way.
//
// What a user would pick instead, for `echo hi`: the kernel's namespaces
// made by `unshare --pid --fork --mount-proc` and by
// `bwrap --unshare-pid --dev-bind / /` (each with a user namespace when not
// root), spawned bare, in turn with exec.run; exec.run's ratio to each
// (goals: at most 1x unshare, at most 0.7x bwrap).
//
// A client's size makes its reaper's fork dearer (its page tables are
// copied): --ballast MiB touches that much memory first to stand for one.
//
// --fallback measures the jobs' fallback form instead of the namespace one.
//
// Usage: exec_bench [--quick] [--ballast MIB] [--fallback]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_children.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "src/client/page_roots.hpp"
#include "src/workspace/exec_ops.hpp"
#include "src/workspace/proc_job.hpp"
#include "zph_local_host/grants.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vt::bench::load_average;
using vt::bench::median;

vt::platform::TreeForm form = vt::platform::TreeForm::Sealed;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The program by its path, as the job run and exec.run find it on PATH.
std::string path_of(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  std::fprintf(stderr, "no %s\n", name.c_str());
  std::exit(2);
}

void bare_spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::exit(3);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void drain(vt::platform::UniqueFd fd) {
  char buf[4096];
  while (::read(fd.get(), buf, sizeof buf) > 0) {
  }
}

// What one job run's steps took, for the breakdown.
struct Steps {
  std::vector<double> create, spawn, wait, close;
};

void job_run(const std::vector<std::string>& argv, Steps* steps) {
  auto t = Clock::now();
  auto made = vt::workspace::create_sandbox_job(vt::client::SandboxRules{}, form);
  if (!made) std::exit(4);
  double create = ms_since(t);
  t = Clock::now();
  vt::platform::SpawnSpec s;
  s.program = argv[0];
  s.args.assign(argv.begin() + 1, argv.end());
  s.env = {{"PATH", "/usr/bin:/bin"}};
  s.stdout_mode = vt::platform::Stdio::Pipe;
  s.stderr_mode = vt::platform::Stdio::Pipe;
  auto child = made->job.spawn(s);
  if (!child) std::exit(5);
  double spawn = ms_since(t);
  t = Clock::now();
  drain(child->take_stdout());
  drain(child->take_stderr());
  drain(child->take_exit_notice());
  if (auto st = child->try_wait(); !st || !*st) std::exit(6);
  double wait = ms_since(t);
  t = Clock::now();
  { auto gone = std::move(made->job); }
  double close = ms_since(t);
  if (steps != nullptr) {
    steps->create.push_back(create);
    steps->spawn.push_back(spawn);
    steps->wait.push_back(wait);
    steps->close.push_back(close);
  }
}

class NoHostEnv final : public vt::host::HostEnv {
 public:
  std::optional<fs::path> home_dir() const override { return std::nullopt; }
  std::string app_name() const override { return "bench"; }
  std::vector<std::string> sandbox_rules() const override { return {}; }
  vt::host::RootCheck validate_grant_root(const std::vector<std::string>&) const override { return {}; }
  void append_audit(const nlohmann::json&) const override {}
  vt::host::GrantSwitches grant_switches() const override { return {}; }
  void ask_grant_native(const vt::host::PendingGrantView&, std::function<void(bool)>) const override {}
};

struct ExecRunner {
  vt::ManualClock clock;
  vt::host::GrantStore store{clock};
  std::shared_ptr<NoHostEnv> env = std::make_shared<NoHostEnv>();
  std::optional<vt::workspace::SidecarPaths> sidecar;
  vt::client::SandboxRules rules;

  void run(const std::string& program, const std::vector<std::string>& args) {
    nlohmann::json params{{"page", "bench"}, {"program", program}, {"args", args}};
    auto f = boost::asio::co_spawn(vt::Runtime::global().context(),
                                   vt::workspace::exec_run(params, vt::workspace::GrantGate{&store, env},
                                                           vt::workspace::ExecEnvironment{&sidecar, &rules, form}),
                                   boost::asio::use_future);
    auto r = f.get();
    if (!r || (*r)["exit_code"] != 0) {
      std::fprintf(stderr, "exec.run failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
      std::exit(7);
    }
  }
};

// CPU time spent by all cores so far (/proc/stat, in its clock ticks), in ms.
double busy_cpu_ms() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<double>(user + nice + system + irq + softirq) * tick_ms;
}

struct InTurn {
  std::array<double, 3> median;  // wall time of one round, ms
  std::array<double, 3> cpu;     // CPU time of all cores per round, ms
};

// The three ways of a case taken in turn, round after round, so that a
// change of the shared machine's load falls on each alike: their medians.
InTurn medians_in_turn(int rounds, const std::array<std::function<void()>, 3>& ways) {
  std::array<std::vector<double>, 3> v;
  InTurn r{};
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      const double busy = busy_cpu_ms();
      auto t = Clock::now();
      ways[w]();
      v[w].push_back(ms_since(t));
      r.cpu[w] += (busy_cpu_ms() - busy) / rounds;
    }
  }
  r.median = {median(v[0]), median(v[1]), median(v[2])};
  return r;
}

// How much slower the floor gets while one thread spins beside it (0 on a
// machine whose cores are its own), the two taken in turn.
double neighbour_slowdown(const std::vector<std::string>& argv, int rounds) {
  std::vector<double> alone, beside;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    for (int k = 0; k < 10; ++k) bare_spawn(argv);
    alone.push_back(ms_since(t));
    std::atomic<bool> stop{false};
    std::atomic<bool> spinning{false};
    std::jthread spinner([&] {
      spinning.store(true);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    while (!spinning.load()) {
    }
    t = Clock::now();
    for (int k = 0; k < 10; ++k) bare_spawn(argv);
    beside.push_back(ms_since(t));
    stop.store(true);
  }
  return median(beside) / median(alone) - 1.0;
}

// `tool` and its arguments before the program, or empty when the tool is
// not installed.
std::vector<std::string> namespace_tool(const char* name, std::vector<std::string> args) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) != 0) continue;
    args.insert(args.begin(), p);
    return args;
  }
  return {};
}

void tools_row(const std::vector<std::string>& echo_hi, ExecRunner& exec, int rounds) {
  const bool root = ::geteuid() == 0;
  std::vector<std::string> unshare = namespace_tool(
      "unshare", root ? std::vector<std::string>{"--pid", "--fork", "--mount-proc"}
                      : std::vector<std::string>{"--user", "--map-current-user", "--pid", "--fork", "--mount-proc"});
  std::vector<std::string> bwrap = namespace_tool("bwrap", {"--unshare-pid", "--dev-bind", "/", "/"});
  if (!root && !bwrap.empty()) bwrap.insert(bwrap.begin() + 1, "--unshare-user");
  if (unshare.empty() || bwrap.empty()) {
    std::printf("echo hi beside unshare and bwrap: %s not installed\n", unshare.empty() ? "unshare" : "bwrap");
    return;
  }
  unshare.insert(unshare.end(), echo_hi.begin(), echo_hi.end());
  bwrap.insert(bwrap.end(), echo_hi.begin(), echo_hi.end());
  const auto [u, b, run] = medians_in_turn(rounds, {[&] { bare_spawn(unshare); }, [&] { bare_spawn(bwrap); },
                                                    [&] { exec.run("echo", {"hi"}); }})
                               .median;
  std::printf("%-16s %12s %12s %12s %9s %9s\n", "program", "unshare", "bwrap", "exec.run", "/unshare", "/bwrap");
  std::printf("%-16s %9.3f ms %9.3f ms %9.3f ms %8.2fx %8.2fx\n", "echo hi", u, b, run, run / u, run / b);
}

// `exec` < 0: exec.run cannot run the program.
void row(const char* what, double floor, double job, double exec) {
  std::printf("%-16s %9.3f ms %9.3f ms %6.2fx", what, floor, job, job / floor);
  if (exec < 0) {
    std::printf(" %12s %7s\n", "-", "-");
  } else {
    std::printf(" %9.3f ms %6.2fx\n", exec, exec / floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::size_t ballast_mib = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--fallback") == 0) form = vt::platform::TreeForm::Shared;
    if (std::strcmp(argv[i], "--ballast") == 0 && i + 1 < argc) ballast_mib = std::strtoull(argv[++i], nullptr, 10);
  }
  std::vector<char> ballast(ballast_mib << 20, 1);
  const int rounds = quick ? 10 : 40;
  const std::string load_before = load_average();

  const fs::path ws = fs::temp_directory_path() / ("vt-exec-bench-" + std::to_string(::getpid()));
  fs::create_directories(ws);
  vt::client::set_page_root("bench", ws.string());
  ExecRunner exec;

  const std::string t = path_of("true"), echo = path_of("echo"), sh = path_of("sh");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string program;  // for exec.run; empty: not on its allow-list
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"true", {t}, "", {}},
      {"echo hi", {echo, "hi"}, "echo", {"hi"}},
      {"sh -c true", {sh, "-c", "true"}, "sh", {"-c", "true"}},
  };
  // Warm: the spawner thread, the namespace probe, the pool.
  job_run(cases[0].argv, nullptr);
  exec.run("echo", {"hi"});

  std::printf("machine load before: %s; rounds %d; ballast %zu MiB\n", load_before.c_str(), rounds, ballast_mib);
  std::printf("%-16s %12s %12s %7s %12s %7s\n", "program", "bare spawn", "job run", "ratio", "exec.run", "ratio");
  Steps steps;
  for (const auto& c : cases) {
    auto exec_way = [&] {
      if (!c.program.empty()) exec.run(c.program, c.args);
    };
    auto [floor, job, run] =
        medians_in_turn(rounds, {[&] { bare_spawn(c.argv); }, [&] { job_run(c.argv, &steps); }, exec_way}).median;
    row(c.name, floor, job, c.program.empty() ? -1.0 : run);
  }
  {
    const int n = 100;
    const int series = quick ? 3 : 7;
    const InTurn in_row = medians_in_turn(series, {[&] {
                                                     for (int i = 0; i < n; ++i) bare_spawn(cases[1].argv);
                                                   },
                                                   [&] {
                                                     for (int i = 0; i < n; ++i) job_run(cases[1].argv, nullptr);
                                                   },
                                                   [&] {
                                                     for (int i = 0; i < n; ++i) exec.run("echo", {"hi"});
                                                   }});
    const auto [floor, job, run] = in_row.median;
    row("100 x echo", floor, job, run);
    std::printf("CPU time of all cores per run of the 100: bare spawn %.2f ms, job run %.2f ms, exec.run %.2f ms\n",
                in_row.cpu[0] / n, in_row.cpu[1] / n, in_row.cpu[2] / n);
  }
  tools_row(cases[1].argv, exec, rounds);
  std::printf("job run steps (medians): create %.3f ms, spawn %.3f ms, output and exit %.3f ms, close %.3f ms\n",
              median(steps.create), median(steps.spawn), median(steps.wait), median(steps.close));
  const bool ns =
      form == vt::platform::TreeForm::Sealed && vt::platform::available_tree_form() == vt::platform::TreeForm::Sealed;
  std::printf("one busy thread beside it slows the bare spawn of echo by %.0f%%\n",
              100.0 * neighbour_slowdown(cases[1].argv, quick ? 5 : 15));
  std::printf("form: %s; machine load after: %s\n", ns ? "namespace" : "fallback", load_average().c_str());
  std::error_code ec;
  fs::remove_all(ws, ec);
  return 0;
}
