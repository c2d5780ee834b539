#include "platform/thread.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<void> run_on_stack_thread(const std::string& name, std::size_t, std::function<void()>) {
  return unsupported::sys("thread", name);
}

}  // namespace vt::platform
