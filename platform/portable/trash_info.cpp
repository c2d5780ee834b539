// The Trash's record format, the same on every backend.
#include "platform/portable/trash_info.hpp"

#include <cstdio>

namespace vt::platform {

namespace {

bool percent_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string trash_info_text(std::string_view path, std::string_view local_time) {
  std::string enc;
  for (unsigned char c : path) {
    if (percent_kept(c)) {
      enc += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  return "[Trash Info]\nPath=" + enc + "\nDeletionDate=" + std::string(local_time) + "\n";
}

}  // namespace vt::platform
