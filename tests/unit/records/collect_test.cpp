// Collection through the sidecar's script, against a stand-in script whose
// behaviour a control file beside it chooses.
#include "src/records/collect.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "runtime/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/engine_host.hpp"

namespace vt::records {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kStandIn = R"PY(
import json, os, sys
mode = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "mode")).read().strip()
args = sys.argv
out = sys.stdout
if mode == "success":
    out.write("collecting logs...\n")
    out.write(json.dumps({"ok": True, "path": "C:\\pkg\\diag.zip", "args": args, "extra": 1}) + "\n")
elif mode == "trailing_empty":
    out.write(json.dumps({"ok": True, "path": "p"}) + "\n\n")
elif mode == "no_path":
    out.write(json.dumps({"ok": True}) + "\r\n")
elif mode == "fail_error":
    out.write(json.dumps({"ok": False, "error": "磁盘已满"}) + "\n")
elif mode == "fail_silent":
    out.write(json.dumps({"ok": False}) + "\n")
elif mode == "ok_text":
    out.write(json.dumps({"ok": "true", "error": "x"}) + "\n")
elif mode == "ok_number":
    out.write('{"ok": 1}\n')
elif mode == "array":
    out.write("[1, 2]\n")
elif mode == "empty":
    sys.stderr.write("Traceback: boom\n")
elif mode == "nonzero":
    out.write(json.dumps({"ok": True, "path": "p"}) + "\n")
    sys.exit(3)
)PY";

class collect : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(home_.path());
    sidecar_ = root_ / "sidecar";
    test::write_text(collect_script_path(sidecar_), kStandIn);
    paths_ = CollectPaths{"/usr/bin/python3", sidecar_, root_ / "runtime"};
  }
  Result<Json> run(const std::string& mode) {
    test::write_text(sidecar_ / "diagnostics" / "mode", mode);
    return rt_.block_on(collect_diagnostics(rt_, paths_));
  }

  test::TempHome home_;
  fs::path root_, sidecar_;
  CollectPaths paths_;
  Runtime rt_{1, 1};
};

TEST_F(collect, ASuccessIsTheScriptsObjectUnchangedWithItsPathLogged) {
  test::LogCapture::get().clear();
  auto r = run("success");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["extra"], 1);
  EXPECT_EQ((*r)["args"],
            (Json::array({collect_script_path(sidecar_).string(), "--data-dir", (root_ / "runtime").string(),
                          "--sidecar", sidecar_.string(), "--tail", "200"})));
  EXPECT_TRUE(test::LogCapture::get().contains(log::Level::Info, R"([diag] 诊断包已生成："C:\\pkg\\diag.zip")"));
  for (const char* mode : {"no_path", "nonzero"}) EXPECT_TRUE(run(mode).has_value()) << mode;
  EXPECT_TRUE(test::LogCapture::get().contains("[diag] 诊断包已生成：null"));
}

TEST_F(collect, EveryOtherVerdictRejectsWithItsText) {
  struct Case {
    const char* mode;
    std::string want;  // the whole text, or its start for the parse failures
    bool prefix;
  } cases[] = {
      {"fail_error", "收集失败：\"磁盘已满\"", false},
      {"fail_silent", "收集失败：null", false},
      {"ok_text", "收集失败：\"x\"", false},
      {"ok_number", "收集失败：null", false},
      {"array", "收集失败：null", false},
      {"trailing_empty", "诊断脚本输出不可解析：", true},
      {"empty", "诊断脚本输出不可解析：", true},
  };
  for (const auto& c : cases) {
    auto r = run(c.mode);
    ASSERT_FALSE(r.has_value()) << c.mode;
    if (c.prefix) {
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << c.mode << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want) << c.mode;
    }
  }
  auto empty = run("empty");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().find("；stdout=；stderr=Traceback: boom"), std::string::npos) << empty.error();
}

TEST_F(collect, NoSidecarOrNoScriptStartsNothing) {
  EXPECT_EQ(rt_.block_on(collect_diagnostics(rt_, std::nullopt)).error(), "sidecar 未初始化（无法收集诊断）");
  fs::remove(collect_script_path(sidecar_));
  fs::create_directory(collect_script_path(sidecar_));  // a folder of that name
  EXPECT_EQ(rt_.block_on(collect_diagnostics(rt_, paths_)).error(),
            "诊断脚本缺失：" + collect_script_path(sidecar_).string() + "（sidecar 未组装完整？）");
}

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// make run's development sidecar has a script of its own: the start page's
// diagnostics export, through the client's collection, gets a package that
// holds the sidecar's listing and the client log's tail, nothing of the
// data folder.
TEST(DevSidecar, ItsDiagnosticsScriptWritesAPackage) {
  test::TempHome home;
  const fs::path root = fs::canonical(home.path());
  const fs::path sidecar = root / "app" / "resources" / "sidecar";
  ASSERT_EQ(std::system((std::string(VT_DEV_SIDECAR_PROGRAM) + " '" + sidecar.string() + "'").c_str()), 0);
  const fs::path data = root / ".vt-data" / "runtime";
  test::write_text(data / "exec_host.token", "exec-host-secret");
  test::write_text(root / ".vt-data" / "logs" / "zph-20250101.log", "old\n");
  test::write_text(root / ".vt-data" / "logs" / "zph-20250102.log", "first\nsecond\n");

  Runtime rt(1, 1);
  auto r = rt.block_on(collect_diagnostics(rt, CollectPaths{sidecar / "python" / "bin" / "python3", sidecar, data}));
  rt.shutdown();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE((*r)["path"].is_string()) << r->dump();
  const fs::path package = (*r)["path"].get<std::string>();
  EXPECT_EQ(package.parent_path(), collected_diagnostics_dir(data));
  ASSERT_TRUE(fs::is_regular_file(package));
  std::size_t in_folder = 0;
  for (const auto& e : fs::directory_iterator(collected_diagnostics_dir(data))) in_folder += e.is_regular_file();
  EXPECT_EQ(in_folder, 1u) << "no partial file is left beside it";

  const std::string listed = output_of(
      "python3 -c 'import json, sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); m = "
      "json.loads(z.read(\"manifest.json\"));"
      " print(sorted(z.namelist()), m[\"client_log\"], \"zph/AGENTS.md\" in [f[\"path\"] for f in "
      "m[\"sidecar_files\"]]);"
      " sys.stdout.write(z.read(\"client-log-tail.txt\").decode())' '" +
      package.string() + "'");
  EXPECT_EQ(listed, "['client-log-tail.txt', 'manifest.json'] zph-20250102.log True\nfirst\nsecond\n");
  EXPECT_EQ(output_of("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]);"
                      " print(any(b\"exec-host-secret\" in z.read(n) for n in z.namelist()))' '" +
                      package.string() + "'"),
            "False\n");
}

// Under make run the stand-in engine works in the newcomer's demo
// workspace: the mark it leaves when told to stop goes beside the sidecar,
// and the workspace holds only what the user put there.
TEST(DevSidecar, TheStandInEnginesMarksStayOutOfTheWorkspace) {
  test::TempHome home;
  const fs::path root = fs::canonical(home.path());
  const fs::path sidecar = root / "app" / "resources" / "sidecar";
  ASSERT_EQ(std::system((std::string(VT_DEV_SIDECAR_PROGRAM) + " '" + sidecar.string() + "'").c_str()), 0);
  const fs::path ws = root / "demo";
  fs::create_directories(ws);
  test::write_text(root / "stop.line", std::string(host::kShutdownLine));
  const std::string run = "cd '" + ws.string() + "' && '" + host::engine_executable(sidecar).string() + "' < '" +
                          (root / "stop.line").string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_TRUE(fs::is_empty(ws)) << fs::directory_iterator(ws)->path();
  EXPECT_EQ(test::read_text(root / "app" / "resources" / "stand-in-marks" / "shutdown.seen"), host::kShutdownLine);
}

}  // namespace
}  // namespace vt::records
