// vt-dev-sidecar DIR: writes a development sidecar into DIR, a folder that
// must not exist yet: the system's python3 and node behind the runtime
// paths, the stand-in exec-host launcher and the stand-in local engine of
// the test support (it echoes each line it is sent), and a diagnostics
// script of its own. `make run` puts one beside its copy of the client, so
// that the engine, the exec host and the start page's diagnostics export run.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tests/support/stand_in_engine.hpp"
#include "tests/support/stand_in_sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// diagnostics/collect_diagnostics.py, as the client runs it: a small zip in
// <data dir>/diagnostics with what this sidecar holds and the tail of the
// client's newest log, written whole by a rename; its verdict on the last
// line of standard output. Nothing of the data folder goes in (the exec
// host's token lives there).
constexpr std::string_view kCollectDiagnostics = R"PY(import argparse, glob, json, os, sys, tempfile, time, zipfile

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--sidecar", required=True)
    ap.add_argument("--tail", type=int, default=200)
    a = ap.parse_args()
    out_dir = os.path.join(a.data_dir, "diagnostics")
    os.makedirs(out_dir, exist_ok=True)
    files = []
    for base, dirs, names in os.walk(a.sidecar):
        dirs.sort()
        for n in sorted(names):
            full = os.path.join(base, n)
            files.append({"path": os.path.relpath(full, a.sidecar), "bytes": os.lstat(full).st_size})
    logs = sorted(glob.glob(os.path.join(os.path.expanduser("~"), ".vt-data", "logs", "zph-*.log")))
    tail = ""
    if logs:
        with open(logs[-1], encoding="utf-8", errors="replace") as f:
            tail = "".join(f.readlines()[-a.tail:]) if a.tail > 0 else ""
    manifest = {
        "made_by": "the development sidecar of make run",
        "created_at": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "sidecar": a.sidecar,
        "sidecar_files": files,
        "client_log": os.path.basename(logs[-1]) if logs else None,
        "python": sys.version.split()[0],
    }
    name = "dev-diagnostics-%s-%d.zip" % (time.strftime("%Y%m%d-%H%M%S"), os.getpid())
    fd, tmp = tempfile.mkstemp(dir=out_dir, prefix=".partial-", suffix=".zip")
    try:
        with os.fdopen(fd, "wb") as raw, zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False, indent=2) + "\n")
            z.writestr("client-log-tail.txt", tail)
        path = os.path.join(out_dir, name)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    print(json.dumps({"ok": True, "path": path}, ensure_ascii=False))

try:
    main()
except Exception as e:
    print(json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, e)}, ensure_ascii=False))
    sys.exit(1)
)PY";

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: vt-dev-sidecar DIR\n";
    return 2;
  }
  const fs::path dest = argv[1];
  std::error_code ec;
  if (fs::exists(dest, ec) || ec) {
    std::cerr << "vt-dev-sidecar: " << dest.string() << " exists already\n";
    return 1;
  }
  try {
    // Made in a folder of its own, which goes with it.
    const vt::test::StandInSidecar made;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    fs::copy(made.dir(), dest, fs::copy_options::recursive);
    // The newcomer's workspace is the user's: the stand-in's marks go beside
    // the sidecar instead.
    vt::test::add_stand_in_engine(dest, fs::absolute(dest).parent_path() / "stand-in-marks");
    vt::test::write_text(dest / "diagnostics" / "collect_diagnostics.py", std::string(kCollectDiagnostics));
  } catch (const std::exception& e) {
    std::cerr << "vt-dev-sidecar: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
