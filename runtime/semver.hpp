#pragma once
// Semantic versions (SemVer 2.0.0): the strict reader and the precedence
// rule. Pure functions, any thread.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace vt {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers, "" when none
  std::string build;  // dot-separated identifiers, "" when none

  bool operator==(const SemVer&) const = default;
};

// Strict: three numbers without leading zeros, then optional "-pre" and
// "+build" of non-empty [0-9A-Za-z-] identifiers (numeric pre-release
// identifiers without leading zeros).
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// SemVer precedence: numbers first, a pre-release below its release,
// pre-release identifiers compared one by one; build metadata ignored (so
// "equal" here does not mean operator==).
[[nodiscard]] std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace vt
