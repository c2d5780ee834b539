#include "src/records/format_size.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace vt::records {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}.0 B", bytes);
  constexpr std::array<const char*, 3> kUnits = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace vt::records
