#include "platform/env.hpp"

#include <cstdlib>

extern char** environ;  // NOLINT: POSIX

namespace vt::platform {

std::vector<std::pair<std::string, std::string>> env_snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      out.emplace_back(entry, std::string());
    else
      out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> env_get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

SysResult<void> env_remove(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return std::unexpected(SysError::last("unsetenv", name));
  return {};
}

}  // namespace vt::platform
