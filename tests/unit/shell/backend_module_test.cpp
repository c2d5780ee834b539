// Loading a backend module: what a failed load says.
#include "shell/core/backend_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vt::shell {
namespace {

// A shared library that is surely loadable and exports no backend factory.
std::string loaded_libc() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("/libc.so.6", at) != std::string::npos) return line.substr(at);
  }
  return {};
}

TEST(BackendModule, FailuresNameTheFileAndWhatWasMissing) {
  const std::string libc = loaded_libc();
  ASSERT_FALSE(libc.empty());
  struct Case {
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {"/nonexistent/libvt_shell_gtk.so", "cannot load /nonexistent/libvt_shell_gtk.so"},
      {libc, libc + ": symbol vt_shell_backend_factory"},
      {"/etc/hostname", "cannot load /etc/hostname"},  // not a shared object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto be = load_backend_module(c.file);
    ASSERT_FALSE(be.has_value());
    EXPECT_NE(be.error().find(c.says), std::string::npos) << be.error();
  }
}

}  // namespace
}  // namespace vt::shell
