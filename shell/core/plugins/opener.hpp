#pragma once
// The opener plugin: opens URLs and paths with the system's default handler
// and reveals items in their folder, through DesktopServices (argv-style
// hand-over only; no page text ever reaches a command line).
//
// Commands (keys "opener.<command>"):
//   open_url  {url, with?}   scope values {"url": wildcard}
//   open_path {path, with?}  scope values {"path": pattern}; executables and
//                            desktop launchers are refused whatever a scope says
//   reveal    {path}         no scope check of its own
// A call naming a program ("with") matches no scope value and is refused.
// Refusals: "Not allowed to open url {url}[ with {program}]",
//           "Not allowed to open path {path}[ with {program}]".
//
// Permissions of the manifest "opener":
//   allow-/deny-open-url, allow-/deny-open-path, allow-/deny-reveal-item-in-dir,
//   allow-default-urls (no commands; global scope mailto:*, tel:*, http://*, https://*)
//   default = allow-open-url, allow-reveal-item-in-dir, allow-default-urls
#include <filesystem>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"

namespace vt::shell::plugins::opener {

inline constexpr std::string_view kName = "opener";

// Its commands' blocking calls run on the pool of `rt`.
Plugin plugin(Runtime& rt);
PermissionManifest manifest();

// The canonical target of `path` (made absolute and normalised lexically,
// then resolved) when the system may open it with its default application;
// fails with the reason for an executable (execute bit, ELF image, "#!"
// script), a desktop launcher (".desktop" in the name as given or as
// resolved), a device, pipe or socket, or a path that cannot be resolved or
// read. Blocking (reads the file's first bytes); any thread.
[[nodiscard]] Result<std::filesystem::path> openable_target(std::string_view path);

}  // namespace vt::shell::plugins::opener
