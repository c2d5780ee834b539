#include "shell/gtk/main_thread.hpp"

#include <atomic>
#include <thread>

#include "shell/core/main_thread.hpp"

namespace vt::shell::gtk {

namespace {
std::atomic<std::thread::id>& main_id() {
  static std::atomic<std::thread::id> id{};
  return id;
}
}  // namespace

void claim_main_thread() { main_id().store(std::this_thread::get_id()); }

bool is_main_thread() {
  std::thread::id id = main_id().load();
  return id != std::thread::id() && id == std::this_thread::get_id();
}

void require_main_thread(std::string_view what) {
  if (!is_main_thread()) abort_off_main_thread(what);
}

}  // namespace vt::shell::gtk
