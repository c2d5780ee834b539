#pragma once
// What every service of this backend answers: the system has no
// implementation of it. Services that fail with a SysError give ENOSYS
// with the step asked for; those that fail with a text give the one text
// below. Queries that cannot fail answer "none".
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/error.hpp"

namespace vt::platform::unsupported {

[[nodiscard]] inline std::unexpected<SysError> sys(std::string op, std::string path = {}) {
  return std::unexpected(SysError{std::move(op), ENOSYS, std::move(path)});
}

[[nodiscard]] inline std::unexpected<std::string> text(std::string_view what) {
  return fail("此系统不支持" + std::string(what));
}

}  // namespace vt::platform::unsupported
