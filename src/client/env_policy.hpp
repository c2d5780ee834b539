#pragma once
// Environment policy and behaviour switches.
//
// `sanitize_env_overrides` runs once per process, first thing, on the main
// thread before any other thread exists; its stored result is
// `stripped_env_overrides`.
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace vt::client {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Removes the VT_ variables the policy names; returns the removed pairs in
// environment order (value empty when it is not valid UTF-8). Fails only
// when the system refuses a removal.
[[nodiscard]] Result<EnvPairs> sanitize_env_overrides();

// Runs the policy through the process-wide one-time initialiser and stores
// its result; later calls return the stored list.
[[nodiscard]] Result<const EnvPairs*> apply_env_policy_once();
// The stored list (empty before the policy ran).
const EnvPairs& stripped_env_overrides();

// The 16 known switches in table order with their current values, or
// "(内置默认)" when unset or not valid UTF-8. Reads afresh on every call.
EnvPairs snapshot_behavior_switches();

// True when VT_DEV is exactly "1".
bool dev_mode();

}  // namespace vt::client
