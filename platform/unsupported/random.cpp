#include "platform/random.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<void> fill_random(std::span<std::byte>) { return unsupported::sys("getrandom"); }

}  // namespace vt::platform
