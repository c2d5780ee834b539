#include "src/records/format_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vt::records {
namespace {

TEST(FormatSize, OneDecimalInTheLargestFittingUnit) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1127, "1.1 KB"},
      {MiB - 1, "1024.0 KB"},
      {MiB, "1.0 MB"},
      {GiB - 1, "1024.0 MB"},
      {5 * GiB, "5.0 GB"},
      {3 * 1024 * GiB, "3072.0 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vt::records
