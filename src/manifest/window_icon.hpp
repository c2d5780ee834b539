#pragma once
// The default window icon: 32 x 32 pixels, RGBA, rows top to bottom,
// constant data of the program.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vt::manifest {

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

std::span<const std::uint8_t> default_window_icon();

}  // namespace vt::manifest
