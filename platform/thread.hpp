#pragma once
// A one-shot thread with a chosen stack size, joined before returning.
#include <cstddef>
#include <functional>
#include <string>

#include "runtime/error.hpp"

namespace vt::platform {

// Runs `body` on a new thread named `name` (cut to 15 bytes) with a stack of
// `stack_bytes`, and waits for it. Fails only when the thread cannot start.
SysResult<void> run_on_stack_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace vt::platform
