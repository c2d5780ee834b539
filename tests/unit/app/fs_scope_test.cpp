// The file-writing scope of the running client: a page may write into a
// workspace, never into the sidecar folder the client settled (its
// programs run with the user's rights).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"
#include "shell/core/plugins/plugins.hpp"
#include "shell/headless/headless.hpp"
#include "src/app/run.hpp"
#include "src/client/page_roots.hpp"
#include "src/manifest/context.hpp"
#include "src/workspace/sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(ClientFsScope, WritesIntoTheSettledSidecarAreRefusedAndIntoAWorkspaceAllowed) {
  test::TempHome home;
  const fs::path root = fs::canonical(home.path());
  const fs::path sidecar = root / "app" / "resources" / "sidecar";
  fs::create_directories(sidecar / "python" / "bin");
  test::write_text(sidecar / "python" / "bin" / "python3", "");
  test::write_text(sidecar / "launch_exec_host.py", "");
  // Cells of its own: the process-wide ones hold what earlier tests settled.
  workspace::SidecarCell sidecar_cell;
  client::PageRoots roots;
  ASSERT_TRUE(workspace::init_sidecar_paths(root / "app", sidecar_cell));
  ASSERT_EQ(workspace::sidecar_paths(sidecar_cell)->dir, sidecar);
  const fs::path ws = root / "veltrano" / "pages" / "default";
  fs::create_directories(ws);
  roots.set("default", ws.string());

  shell::Builder b;
  for (auto& p : shell::plugins::default_plugins(
           Runtime::global(), manifest::fs_scope_folders(client_runtime_folders(roots, sidecar_cell)))) {
    b.plugin(std::move(p));
  }
  auto be = std::make_unique<shell::headless::HeadlessBackend>();
  auto* backend = be.get();
  auto app = b.build(manifest::build_app_context({}).shell, std::move(be));
  ASSERT_TRUE(app) << app.error();
  std::thread loop([&] { app->run({}); });

  auto write = [&](const fs::path& target) {
    return backend->page_invoke_from("main", "vtapp://localhost/index.html", "fs.write_file",
                                     Json{{"path", target.string()}, {"data", "x"}});
  };
  EXPECT_TRUE(write(ws / "note.txt"));
  for (const fs::path& target : {sidecar / "launch_exec_host.py", sidecar / "python" / "bin" / "new"}) {
    auto r = write(target);
    EXPECT_FALSE(r) << target;
  }
  EXPECT_EQ(test::read_text(sidecar / "launch_exec_host.py"), "");
  EXPECT_FALSE(fs::exists(sidecar / "python" / "bin" / "new"));

  app->handle().exit();
  loop.join();
}

}  // namespace
}  // namespace vt::app
