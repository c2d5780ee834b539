#pragma once
// Argument reading and off-main-thread work for the shell's plugin commands.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "shell/core/acl.hpp"
#include "shell/core/resolver.hpp"

namespace vt::shell::plugins {

// "invalid args for {key}: {what}", the argument error of every plugin command.
std::string invalid_args(std::string_view key, std::string_view what);

// Absent and null read as "not given"; any other type is an argument error.
[[nodiscard]] Result<std::string> required_text(const Json& args, std::string_view key, std::string_view name);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Json& args, std::string_view key,
                                                               std::string_view name);
[[nodiscard]] Result<bool> optional_bool(const Json& args, std::string_view key, std::string_view name, bool fallback);

// Runs `work` on the blocking pool of `rt`: file system and launcher calls
// may block, and plugin commands are called on the main thread.
void run_blocking(Runtime& rt, Resolver done, std::function<Result<Json>()> work);
// The same within `share`: the call waits, holding no thread, while the
// share's places are taken. `share` outlives the call (the caller's state
// holds it).
void run_blocking(Runtime& rt, std::shared_ptr<AsyncSemaphore> share, Resolver done,
                  std::function<Result<Json>()> work);

}  // namespace vt::shell::plugins
