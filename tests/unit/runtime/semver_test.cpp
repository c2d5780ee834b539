#include "runtime/semver.hpp"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(RuntimeSemver, PrecedenceFollowsTheRules) {
  // Each list is in ascending order (SemVer 2.0.0, section 11).
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part.
  EXPECT_EQ(precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(precedence(*parse_semver("1.0.0-rc.1+x"), *parse_semver("1.0.0")), std::strong_ordering::less);
}

}  // namespace
}  // namespace vt
