#include "platform/thread.hpp"

#include <pthread.h>

namespace vt::platform {

namespace {
void* trampoline(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  return nullptr;
}
}  // namespace

SysResult<void> run_on_stack_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return std::unexpected(SysError{"pthread_attr_init", e, {}});
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { ::pthread_attr_destroy(a); }
  } guard{&attr};
  if (int e = ::pthread_attr_setstacksize(&attr, stack_bytes); e != 0) {
    return std::unexpected(SysError{"pthread_attr_setstacksize", e, {}});
  }
  pthread_t t;
  if (int e = ::pthread_create(&t, &attr, &trampoline, &body); e != 0) {
    return std::unexpected(SysError{"pthread_create", e, {}});
  }
  ::pthread_setname_np(t, name.substr(0, 15).c_str());
  ::pthread_join(t, nullptr);
  return {};
}

}  // namespace vt::platform
