// vt-dev-sidecar DIR: writes a development sidecar into DIR, a folder that
// must not exist yet: the system's python3 and node behind the runtime
// paths, the stand-in exec-host launcher and the stand-in local engine of
// the test support (it echoes each line it is sent). `make run` puts one
// beside its copy of the client, so that the engine and the exec host run.
#include <exception>
#include <filesystem>
#include <iostream>

#include "tests/support/stand_in_engine.hpp"
#include "tests/support/stand_in_sidecar.hpp"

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
    vt::test::add_stand_in_engine(dest);
  } catch (const std::exception& e) {
    std::cerr << "vt-dev-sidecar: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
