#pragma once
// The process environment. Values are raw bytes; callers decide what counts
// as valid text.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace vt::platform {

// One snapshot of the whole environment, in the order the process lists it.
std::vector<std::pair<std::string, std::string>> env_snapshot();
std::optional<std::string> env_get(const std::string& name);
SysResult<void> env_remove(const std::string& name);

}  // namespace vt::platform
