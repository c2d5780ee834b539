#pragma once
// "Main thread only", checked in every build type. Windows, web views and
// their hooks live on the thread that runs the backend's loop; touching them
// from another thread corrupts them silently, so a call from elsewhere ends
// the process at once with a message naming the entry.
#include <string_view>

namespace vt::shell {

// Writes "shell: <what> called off the main thread" to standard error and
// aborts.
[[noreturn]] void abort_off_main_thread(std::string_view what);

}  // namespace vt::shell
