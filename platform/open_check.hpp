#pragma once
// The one rule for "may this path go to the system's default application":
// programs and desktop launchers never do, whatever opens them.
//
// Blocking (resolves the path and reads a regular file's first bytes); any
// thread.
#include <filesystem>

#include "runtime/error.hpp"

namespace vt::platform {

// What handing a path to the default application would risk.
enum class OpenRisk {
  None,                   // a document or a folder
  DesktopLauncher,        // ".desktop" (any case) ends the name as given or as resolved
  Executable,             // a regular file with an execute bit
  ProgramWithoutExecBit,  // an ELF image or a "#!" script without one
  NotFileOrFolder,        // a device, pipe or socket
};

struct OpenCheck {
  OpenRisk risk = OpenRisk::None;
  // The canonical target that was judged (links resolved): the path to hand
  // over, so that what opens is what was checked.
  std::filesystem::path target;
  bool folder = false;
};

// Resolves `given` as the system would (no lexical shortcut over "..") and
// judges the target. Fails when `given` is empty, missing, dangling or
// unreadable: a path that cannot be judged is never opened.
[[nodiscard]] SysResult<OpenCheck> classify_for_open(const std::filesystem::path& given);

}  // namespace vt::platform
