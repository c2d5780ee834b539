#include "tests/support/stand_in_engine.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "zph_local_host/engine_host.hpp"

namespace vt::test {

namespace fs = std::filesystem;

namespace {

// The system's python3 by its full path: the script's first line cannot
// search a PATH.
fs::path python3() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / "python3";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error("python3 not found");
}

void write_file(const fs::path& p, const std::string& text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  fs::permissions(p, mode);
}

constexpr const char* kScript = R"PY(
import json, os, signal, subprocess, sys, threading, time

SHUTDOWN = b'{"jsonrpc":"2.0","id":9999,"method":"shutdown","params":{}}\n'
NAMES = %NAMES%
stubborn = os.environ.get("%STUBBORN%") == "1"

def out(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()

MARKS = %MARKS%

def write_atomic(name, data):
    if MARKS:
        os.makedirs(MARKS, exist_ok=True)
    name = os.path.join(MARKS, name)
    tmp = name + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, name)

if stubborn:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"])
    write_atomic("%CHILD%", str(child.pid).encode())

def serve_bridge(pending_file):
    # A scripted approval bridge: lists what the file names until answered.
    import http.server
    lock = threading.Lock()
    state = {"gets": 0, "answered": set()}
    with open(pending_file) as f:
        items = json.load(f)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with lock:
                state["gets"] += 1
                listed = [i for i in items if i.get("id") not in state["answered"]]
                write_atomic("%GETS%", str(state["gets"]).encode())
            body = json.dumps({"items": listed}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                state["answered"].add(json.loads(body).get("id"))
                with open(os.path.join(MARKS, "%ANSWERS%"), "ab") as f:
                    f.write(body + b"\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", %PORT%), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

bridge = os.environ.get("%BRIDGE%")
if bridge:
    serve_bridge(bridge)

out({"ready": True, "argv": sys.argv[1:], "cwd": os.getcwd(),
     "env": {n: os.environ.get(n) for n in NAMES}, "pid": os.getpid()})
sys.stderr.write("%STDERR%\n")
sys.stderr.flush()

while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    if line == SHUTDOWN:
        write_atomic("%SEEN%", line)
        if stubborn:
            continue
        sys.exit(0)
    text = line[:-1] if line.endswith(b"\n") else line
    if text == b"exit":
        sys.exit(0)
    if text.startswith(b"%FLOOD% "):
        # n bytes without a line feed, then the end of that line and a count.
        n = int(text.split(b" ")[1])
        chunk = b"a" * (1 << 20)
        while n > 0:
            sys.stdout.buffer.write(chunk[:min(n, len(chunk))])
            n -= len(chunk)
        sys.stdout.buffer.write(b"\n")
        out({"flooded": int(text.split(b" ")[1])})
        continue
    out({"echo": text.decode("utf-8", "surrogateescape")})

while stubborn:
    time.sleep(60)
)PY";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

const std::vector<std::string>& stand_in_reported_env() {
  static const std::vector<std::string> names = {
      "ZPH_HOME",
      "ZPH_CWD",
      "ZPH_PERMISSION_MODE",
      "NO_PROXY",
      "no_proxy",
      "DEEPSEEK_BASE_URL",
      "DEEPSEEK_API_KEY",
      "VT_MCP_HTTP_URL",
      "VT_MCP_HTTP_KEY",
      "DEEPSEEK_SEARCH_BASE_URL",
      "PATH",
      "STANDIN_EXTRA",
  };
  return names;
}

void add_stand_in_engine(const fs::path& sidecar_dir, const fs::path& marks) {
  std::string script = "#!" + python3().string() + "\n" + kScript;
  replace_all(script, "%MARKS%", nlohmann::json(marks.string()).dump());
  replace_all(script, "%NAMES%", nlohmann::json(stand_in_reported_env()).dump());
  replace_all(script, "%STUBBORN%", kStubbornVar);
  replace_all(script, "%CHILD%", kChildPidFile);
  replace_all(script, "%SEEN%", kShutdownSeenFile);
  replace_all(script, "%STDERR%", kStandInStderrLine);
  replace_all(script, "%FLOOD%", kStandInFloodCommand);
  replace_all(script, "%BRIDGE%", kBridgeVar);
  replace_all(script, "%GETS%", kBridgeGetsFile);
  replace_all(script, "%ANSWERS%", kBridgeAnswersFile);
  replace_all(script, "%PORT%", std::to_string(host::kApprovalPort));
  write_file(host::engine_executable(sidecar_dir), script, fs::perms::owner_all);

  const fs::path templ = sidecar_dir / "zph" / "profiles";
  for (std::string_view name : host::required_template_files()) {
    const std::string n(name);
    write_file(templ / n, n.ends_with(".json") ? "{\"name\": \"" + n + "\"}\n" : "# " + n + "\n");
  }
  write_file(sidecar_dir / "zph" / "AGENTS.md", std::string(kStandInAgents));
}

std::optional<nlohmann::json> stand_in_ready(const std::string& line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("ready")) return std::nullopt;
  return v;
}

std::optional<std::string> stand_in_echo(const std::string& line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("echo") || !v["echo"].is_string()) return std::nullopt;
  return v["echo"].get<std::string>();
}

}  // namespace vt::test
