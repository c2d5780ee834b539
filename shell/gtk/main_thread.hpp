#pragma once
// The GTK main thread. GTK can be initialised once per process, so the thread
// that owns it is a process fact; the backend claims it in start().
#include <string_view>

namespace vt::shell::gtk {

// Marks the calling thread as the GTK main thread.
void claim_main_thread();
bool is_main_thread();
// Ends the process with a message naming `what` when called elsewhere:
// touching GTK from another thread corrupts it silently.
void require_main_thread(std::string_view what);

}  // namespace vt::shell::gtk
