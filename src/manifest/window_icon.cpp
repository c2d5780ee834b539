#include "src/manifest/window_icon.hpp"

#include <array>

namespace vt::manifest {

namespace {

// Squared distance from p to the segment a-b.
constexpr double dist2(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return qx * qx + qy * qy;
}

// A blue rounded square with a white "V", computed at compile time.
constexpr std::array<std::uint8_t, kWindowIconBytes> make_icon() {
  std::array<std::uint8_t, kWindowIconBytes> px{};
  constexpr double lo = 1.0, hi = 31.0, r = 7.0, stroke = 2.6;
  for (std::size_t y = 0; y < kWindowIconSide; ++y) {
    for (std::size_t x = 0; x < kWindowIconSide; ++x) {
      double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
      double nx = cx < lo + r ? lo + r : (cx > hi - r ? hi - r : cx);
      double ny = cy < lo + r ? lo + r : (cy > hi - r ? hi - r : cy);
      bool inside =
          cx >= lo && cx <= hi && cy >= lo && cy <= hi && (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= r * r;
      bool mark = dist2(cx, cy, 9, 9, 16, 24) <= stroke * stroke || dist2(cx, cy, 23, 9, 16, 24) <= stroke * stroke;
      std::size_t i = (y * kWindowIconSide + x) * 4;
      if (!inside) continue;  // transparent
      px[i + 0] = mark ? 0xFF : 0x23;
      px[i + 1] = mark ? 0xFF : 0x6F;
      px[i + 2] = mark ? 0xFF : 0xD2;
      px[i + 3] = 0xFF;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kWindowIconBytes> kIcon = make_icon();

}  // namespace

std::span<const std::uint8_t> default_window_icon() { return kIcon; }

}  // namespace vt::manifest
