#include "tests/support/stand_in_sidecar.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::test {

namespace fs = std::filesystem;

namespace {

// The stand-in exec host: what it was handed, one grandchild, then sleep.
// Its record is named by its number and its PID namespace, which tell
// hosts in namespaces of their own apart.
constexpr const char* kLauncher = R"PY(import json, os, signal, stat, subprocess, sys, time

if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "kill-reaper")):
    try:
        os.kill(os.getppid(), signal.SIGKILL)
    except OSError:
        pass
args = sys.argv[1:]
data_dir = args[args.index("--data-dir") + 1]
token_path = os.path.join(data_dir, "exec_host.token")
try:
    with open(token_path, "rb") as f:
        file_token = f.read().decode("ascii")
    mode = stat.S_IMODE(os.stat(token_path).st_mode)
except OSError:
    file_token, mode = None, None
env_token = os.environ.get("VT_EXEC_TOKEN")
grandchild = subprocess.Popen(["sleep", "1000.5"])
record = {
    "argv": sys.argv,
    "pid": os.getpid(),
    "ppid": os.getppid(),
    "token_matches_file": env_token is not None and env_token == file_token,
    "token_file_mode": mode,
    "grandchild_pid": grandchild.pid,
}
ns = os.readlink("/proc/self/ns/pid")
out = os.path.join(data_dir, "launcher-%d-%s.json" % (os.getpid(), ns[ns.index("[") + 1:-1]))
with open(out + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(out + ".tmp", out)
while True:
    time.sleep(3600)
)PY";

constexpr const char* kRpaClient = "console.log(JSON.stringify(process.argv.slice(2)));\n";

void write_program(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

std::string wrapper(const fs::path& real) { return "#!/bin/sh\nexec '" + real.string() + "' \"$@\"\n"; }

// Fields 3 (the state) and 22 (the start time) of /proc/<pid>/stat.
struct StatFields {
  char state = '?';
  unsigned long long start = 0;  // 0 when the process is gone
};

StatFields stat_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return {};
  std::istringstream f(line.substr(close + 2));
  StatFields out;
  std::string v;
  for (int field = 3; field <= 22; ++field) {
    f >> v;
    if (field == 3 && !v.empty()) out.state = v[0];
  }
  out.start = std::strtoull(v.c_str(), nullptr, 10);
  return out;
}

unsigned long long start_time_of(int pid) { return stat_of(pid).start; }

// The inode number of the PID namespace of `pid`, as its link names it.
std::string pid_namespace_of(int pid) {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
  const auto open = link.find('[');
  if (ec || open == std::string::npos || link.back() != ']') return {};
  return link.substr(open + 1, link.size() - open - 2);
}

}  // namespace

SeenProcess::SeenProcess(int p) : pid(p), start(start_time_of(p)) {}

bool SeenProcess::gone() const { return start == 0 || start_time_of(pid) != start; }

bool SeenProcess::ended() const {
  const StatFields now = stat_of(pid);
  return start == 0 || now.start != start || now.state == 'Z' || now.state == 'X';
}

fs::path system_program(const std::string& name) {
  std::vector<std::string> dirs{"/usr/bin", "/bin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');) {
      if (!d.empty() && d.front() == '/') dirs.push_back(d);
    }
  }
  for (const auto& d : dirs) {
    fs::path p = fs::path(d) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return fs::canonical(p, ec);
  }
  return {};
}

StandInSidecar::StandInSidecar(StandInParts parts) {
  std::string tmpl = (fs::temp_directory_path() / "vt-sidecar-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) root_ = fs::canonical(tmpl);
  const fs::path d = dir();
  write_program(d / "python" / "bin" / "python3", wrapper(system_program("python3")));
  if (parts.node) write_program(d / "node" / "bin" / "node", wrapper(system_program("node")));
  write_text(d / "launch_exec_host.py", kLauncher);
  if (parts.host_kills_its_reaper) write_text(d / "kill-reaper", "");
  if (parts.rpa) {
    fs::create_directories(d / "rpa");
    write_text(d / "rpa" / "rpa_client.mjs", kRpaClient);
  }
}

StandInSidecar::~StandInSidecar() {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

int StandInSidecar::started_host_pid(const std::string& client_log) {
  const std::string key = "执行宿主已启动 pid=";
  const auto at = client_log.find(key);
  return at == std::string::npos ? 0 : std::atoi(client_log.c_str() + at + key.size());
}

std::optional<nlohmann::json> StandInSidecar::launcher_record(const fs::path& data_dir, int pid) {
  const int inner = innermost_pid(pid);
  const std::string ns = pid_namespace_of(pid);
  if (inner == 0 || ns.empty()) return std::nullopt;
  std::ifstream in(data_dir / ("launcher-" + std::to_string(inner) + "-" + ns + ".json"));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j["grandchild_pid"].is_number_integer()) return std::nullopt;
  j["pid"] = pid;
  j["grandchild_pid"] = child_known_as(pid, j["grandchild_pid"].get<int>());
  return j;
}

}  // namespace vt::test
