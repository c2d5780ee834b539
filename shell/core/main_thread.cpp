#include "shell/core/main_thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace vt::shell {

void abort_off_main_thread(std::string_view what) {
  // No log sink here: it may itself be what the wrong thread is using.
  std::fprintf(stderr, "shell: %.*s called off the main thread\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vt::shell
