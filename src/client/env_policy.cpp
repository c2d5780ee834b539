#include "src/client/env_policy.hpp"

#include <array>
#include <string_view>

#include "platform/env.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/text.hpp"

namespace vt::client {

namespace {

// Removed in development mode too: these never take effect.
constexpr std::array<std::string_view, 6> kAlwaysRemoved = {
    "VT_WS_URL",
    "VT_INTERNAL_HOSTS",
    "VT_SANDBOX_ENABLED",
    "VT_LOCAL_GRANT_ASK",
    "VT_SANDBOX_EXTRA_WRITE_ROOTS",
    "VT_APPROVAL_AUTOALLOW_NEWFILE",
};

constexpr std::array<std::string_view, 16> kSwitchTable = {
    "VT_DEV",
    "VT_SANDBOX_ENABLED",
    "VT_SANDBOX_KILL_ON_CLOSE",
    "VT_SANDBOX_EXTRA_WRITE_ROOTS",
    "VT_READ_FENCE",
    "VT_LOCAL_GRANT_ASK",
    "VT_GRANT_THROTTLE",
    "VT_APPROVAL_PORT",
    "VT_APPROVAL_TIMEOUT",
    "VT_APPROVAL_AUTOALLOW_NEWFILE",
    "VT_WS_URL",
    "VT_INTERNAL_HOSTS",
    "VT_LOG_MAX_MB",
    "VT_EXEC_DATA_DIR",
    "VT_PRODUCT_VARIANT",
    "VT_TEST_SIDECAR",
};

constexpr std::string_view kBuiltinDefault = "(内置默认)";

OnceCell<EnvPairs>& stripped_cell() {
  static OnceCell<EnvPairs> cell;
  return cell;
}

}  // namespace

bool dev_mode() {
  auto v = platform::env_get("VT_DEV");
  return v && *v == "1";
}

Result<EnvPairs> sanitize_env_overrides() {
  const bool dev = dev_mode();
  std::vector<std::string> names;
  for (const auto& [name, _] : platform::env_snapshot()) {
    if (name.size() >= 3 && name.starts_with("VT_")) names.push_back(name);
  }
  EnvPairs removed;
  for (const auto& name : names) {
    bool remove = !dev;
    for (auto n : kAlwaysRemoved) remove = remove || name == n;
    if (!remove) continue;
    auto value = platform::env_get(name).value_or(std::string());
    if (!text::valid_utf8(value)) value.clear();
    if (auto r = platform::env_remove(name); !r) {
      return fail("failed to remove environment variable " + name + ": " + r.error().text());
    }
    removed.emplace_back(name, std::move(value));
  }
  return removed;
}

Result<const EnvPairs*> apply_env_policy_once() {
  if (const EnvPairs* p = stripped_cell().get()) return p;
  auto r = sanitize_env_overrides();
  if (!r) return std::unexpected(r.error());
  stripped_cell().set(std::move(*r));
  return stripped_cell().get();
}

const EnvPairs& stripped_env_overrides() {
  static const EnvPairs empty;
  const EnvPairs* p = stripped_cell().get();
  return p != nullptr ? *p : empty;
}

EnvPairs snapshot_behavior_switches() {
  EnvPairs out;
  out.reserve(kSwitchTable.size());
  for (auto name : kSwitchTable) {
    auto v = platform::env_get(std::string(name));
    if (v && text::valid_utf8(*v))
      out.emplace_back(std::string(name), *v);
    else
      out.emplace_back(std::string(name), std::string(kBuiltinDefault));
  }
  return out;
}

}  // namespace vt::client
