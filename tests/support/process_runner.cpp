#include "tests/support/process_runner.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_home.hpp"

namespace vt::test {

namespace fs = std::filesystem;

ClientProcess::ClientProcess(const std::string& binary, std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> envp_s;
  for (const auto& [k, v] : env) envp_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envp_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ClientProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ClientProcess::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::map<std::string, std::string> client_env(const fs::path& home) {
  std::map<std::string, std::string> env{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
  };
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "TZ"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

std::map<std::string, std::string> window_client_env(const fs::path& home) {
  auto env = client_env(home);
  env["NO_AT_BRIDGE"] = "1";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  return env;
}

fs::path write_client_config(const fs::path& home, const std::string& ws_url, const std::string& token) {
  const fs::path config = home / ".config" / "veltrano-client" / "config.json";
  const auto text = [](const std::string& v) { return nlohmann::json(v).dump(); };
  write_text(config, "{\n  \"ws_url\": " + text(ws_url) + ",\n  \"token\": " + text(token) +
                         ",\n  \"refresh_token\": \"\",\n  \"workspace_path\": \"\",\n  \"page_roots\": {},\n"
                         "  \"variant\": \"\"\n}");
  return config;
}

int failures_in_processes(int processes, const std::function<bool(int process)>& work) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) ::_exit(work(p) ? 0 : 1);
    children.push_back(pid);
  }
  int failed = processes - static_cast<int>(children.size());
  for (pid_t pid : children) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::string client_log(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".vt-data" / "logs", ec)) {
    if (e.path().extension() == ".log") all += read_text(e.path());
  }
  return all;
}

int innermost_pid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("NSpid:")) continue;
    auto last = line.find_last_of(" \t");
    return last == std::string::npos ? 0 : std::atoi(line.c_str() + last + 1);
  }
  return 0;
}

long peak_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int child_known_as(int pid, int inner) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int kid = 0; in >> kid;) {
      if (innermost_pid(kid) == inner) return kid;
    }
  }
  return 0;
}

}  // namespace vt::test
