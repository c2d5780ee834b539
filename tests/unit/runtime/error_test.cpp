// Propagation macros of runtime/error.hpp.
#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"

namespace vt {
namespace {

struct Calls {
  int made = 0;
  Result<int> number(bool ok) {
    ++made;
    if (!ok) return fail("no number");
    return 20;
  }
  Status step(bool ok) {
    ++made;
    if (!ok) return fail("step failed");
    return {};
  }
};

Result<int> sum(Calls& c, bool a, bool b, bool s) {
  int x = VT_TRY(c.number(a));
  VT_TRY(c.step(s));
  int y = VT_TRY(c.number(b));
  return x + y + 2;
}

asio::awaitable<Result<int>> co_sum(Calls& c, bool a, bool s) {
  VT_CO_TRY(int x, c.number(a));
  VT_CO_TRY_STATUS(c.step(s));
  co_return x + 1;
}

// The wrapper converts both ways with std::expected and keeps the state it
// was given: a Result<bool> holding a failure must not become a value built
// from the failure's `operator bool`.
TEST(ExpectedType, ConversionsKeepValueOrError) {
  const Result<bool> failed = fail("no");
  Result<bool> copied(failed);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "no");

  const std::expected<bool, std::string> plain = std::unexpected(std::string("plain"));
  Result<bool> from_plain(plain);
  ASSERT_FALSE(from_plain);
  EXPECT_EQ(from_plain.error(), "plain");
  std::expected<bool, std::string> back = Result<bool>(false);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);

  Result<std::string> widened = Result<const char*>("text");
  ASSERT_TRUE(widened);
  EXPECT_EQ(*widened, "text");
  EXPECT_EQ(Result<int>(fail("x")).value_or(7), 7);
  Status ok;
  EXPECT_TRUE(ok);
  SysResult<int> sys = std::unexpected(SysError{"open", 2, "/p"});
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().op, "open");
}

TEST(ErrorPropagation, TryYieldsTheValueOrReturnsTheFirstError) {
  struct Case {
    bool a, b, s;
    Result<int> want;
    int calls;  // each expression runs once, nothing after a failure
  } cases[] = {
      {true, true, true, 42, 3},
      {false, true, true, fail("no number"), 1},
      {true, true, false, fail("step failed"), 2},
      {true, false, true, fail("no number"), 3},
  };
  for (const auto& c : cases) {
    Calls calls;
    EXPECT_EQ(sum(calls, c.a, c.b, c.s), c.want) << c.a << c.b << c.s;
    EXPECT_EQ(calls.made, c.calls) << c.a << c.b << c.s;
  }
}

TEST(ErrorPropagation, CoroutineFormsPropagateToo) {
  Runtime rt(1, 1);
  Calls calls;
  EXPECT_EQ(rt.block_on(co_sum(calls, true, true)), 21);
  EXPECT_EQ(rt.block_on(co_sum(calls, false, true)), Result<int>(fail("no number")));
  EXPECT_EQ(rt.block_on(co_sum(calls, true, false)), Result<int>(fail("step failed")));
  EXPECT_EQ(calls.made, 5);
}

}  // namespace
}  // namespace vt
