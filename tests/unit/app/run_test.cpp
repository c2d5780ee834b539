// The client's start: whatever the generated context's build throws ends the
// start with its own message and exit status.
#include "src/app/run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/temp_home.hpp"

namespace vt::app {
namespace {

void start_with_a_context_that_throws(bool standard) {
  test::TempHome home;
  ClientHooks hooks;
  hooks.context = [standard](manifest::AppContext&) {
    if (standard) throw std::runtime_error("bad table");
    throw 42;  // not a std::exception
  };
  (void)start_client(BackendKind::Headless, hooks);
  std::exit(0);  // not reached when the start fails as it must
}

TEST(ClientStart, ACrashingContextEndsTheStartWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with_a_context_that_throws(true), ::testing::ExitedWithCode(101),
              "the generated context panicked during its creation: bad table");
  EXPECT_EXIT(start_with_a_context_that_throws(false), ::testing::ExitedWithCode(101),
              "the generated context panicked during its creation: unknown failure");
}

}  // namespace
}  // namespace vt::app
