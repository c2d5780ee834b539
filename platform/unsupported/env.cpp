#include "platform/env.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

std::vector<std::pair<std::string, std::string>> env_snapshot() { return {}; }

std::optional<std::string> env_get(const std::string&) { return std::nullopt; }

SysResult<void> env_remove(const std::string& name) { return unsupported::sys("unsetenv", name); }

}  // namespace vt::platform
