#include "platform/open_check.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<OpenCheck> classify_for_open(const std::filesystem::path& given) {
  return unsupported::sys("classify", given.string());
}

}  // namespace vt::platform
