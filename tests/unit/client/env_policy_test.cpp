// Environment policy and behaviour switches.
#include "src/client/env_policy.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace vt::client {
namespace {

using test::ScopedEnv;

// Runs the policy on a controlled environment: every VT_ variable of the
// test process is cleared first.
class EnvPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("VT_", 0) == 0) clear_.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : clear_) ::unsetenv(n.c_str());
  }
  std::vector<std::string> clear_;
};

std::vector<std::string> names(const EnvPairs& p) {
  std::vector<std::string> out;
  for (const auto& [n, v] : p) out.push_back(n);
  return out;
}

TEST_F(EnvPolicy, NothingToRemove) {
  auto r = sanitize_env_overrides();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(EnvPolicy, DevModeKeepsAllButTheSix) {
  ScopedEnv dev("VT_DEV", "1"), cap("VT_LOG_MAX_MB", "5"), ws("VT_WS_URL", "ws://x"), fence("VT_READ_FENCE", "x");
  auto r = sanitize_env_overrides();
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"VT_WS_URL"});
  EXPECT_EQ(getenv("VT_DEV"), std::string("1"));
  EXPECT_EQ(getenv("VT_LOG_MAX_MB"), std::string("5"));
  EXPECT_EQ(getenv("VT_WS_URL"), nullptr);
  // The removed six read as built-in defaults, others as set.
  for (const auto& [n, v] : snapshot_behavior_switches()) {
    if (n == "VT_READ_FENCE") {
      EXPECT_EQ(v, "x");
    }
    if (n == "VT_WS_URL") {
      EXPECT_EQ(v, "(内置默认)");
    }
  }
}

TEST_F(EnvPolicy, DevGateIsExact) {
  for (const char* v : {"true", " 1", "1 ", "01"}) {
    ScopedEnv dev("VT_DEV", v), cap("VT_LOG_MAX_MB", "7");
    auto r = sanitize_env_overrides();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u) << v;
    for (const auto& [n, val] : *r) EXPECT_EQ(val, n == "VT_DEV" ? std::string(v) : std::string("7"));
    EXPECT_EQ(getenv("VT_DEV"), nullptr);
  }
}

TEST_F(EnvPolicy, NameRules) {
  ::setenv("VT_", "three", 1);
  ::setenv("vt_log_max_mb", "1", 1);
  ::setenv("Vt_X", "1", 1);
  ::setenv("VT_BAD", "\xFF\xFE", 1);
  auto r = sanitize_env_overrides();
  ASSERT_TRUE(r);
  EnvPairs want{{"VT_", "three"}, {"VT_BAD", ""}};
  std::sort(r->begin(), r->end());
  EXPECT_EQ(*r, want);
  EXPECT_NE(getenv("vt_log_max_mb"), nullptr);
  EXPECT_NE(getenv("Vt_X"), nullptr);
  ::unsetenv("vt_log_max_mb");
  ::unsetenv("Vt_X");
}

TEST_F(EnvPolicy, SnapshotListsSixteenSwitchesInOrder) {
  auto snap = snapshot_behavior_switches();
  ASSERT_EQ(snap.size(), 16u);
  EXPECT_EQ(snap.front().first, "VT_DEV");
  EXPECT_EQ(snap[12].first, "VT_LOG_MAX_MB");
  EXPECT_EQ(snap.back().first, "VT_TEST_SIDECAR");
  for (const auto& [n, v] : snap) EXPECT_EQ(v, "(内置默认)") << n;
}

}  // namespace
}  // namespace vt::client
