#pragma once
// Whether a text handed in from outside may name a path. NUL cuts a path
// short at the system call, so "a\0b" would act on "a"; control characters
// cannot be part of a file name on every system the client serves, so a
// text holding one is refused rather than passed on.
// Other characters that do not show as themselves (bidi overrides, line
// separators, zero-width marks) may be part of a name and stay usable;
// every text that shows a path escapes them (text::visible_text).
#include <string_view>

namespace vt::platform {

inline bool is_path_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace vt::platform
