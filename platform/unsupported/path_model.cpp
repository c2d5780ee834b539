#include "platform/path_model.hpp"

#include "platform/unsupported/unsupported.hpp"

namespace vt::platform {

SysResult<CanonicalPath> canonicalize_path(std::string_view text) {
  return unsupported::sys("realpath", std::string(text));
}

}  // namespace vt::platform
