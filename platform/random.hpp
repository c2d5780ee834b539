#pragma once
// Bytes from the kernel's random source (getrandom), for secrets the client
// hands out: never a seeded user-space generator.
//
// Thread rules: any thread. Blocks only until the kernel's pool is first
// initialised at boot.
#include <cstddef>
#include <span>

#include "runtime/error.hpp"

namespace vt::platform {

// Fills `out` completely, or fails with the errno of getrandom.
[[nodiscard]] SysResult<void> fill_random(std::span<std::byte> out);

}  // namespace vt::platform
