// JSON readers and writers, text helpers, and the strict URL parser.
#include <gtest/gtest.h>

#include "runtime/json.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"

namespace vt {
namespace {

TEST(StrictJson, RefusesWhatConfigFilesMustNotContain) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain object", R"({"a":1,"b":[1,2]})", true},
      {"white space around", " \n{\"a\":1}\t\n", true},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"nested duplicate", R"({"a":{"x":1,"x":1}})", false},
      {"same key in sibling objects", R"({"a":{"x":1},"b":{"x":1}})", true},
      {"trailing text", R"({"a":1} x)", false},
      {"second value", R"({"a":1}{})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_strict(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(StrictJson, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nesting"), std::string::npos);
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
}

TEST(StrictJson, LenientReaderKeepsLastDuplicate) {
  auto r = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
}

TEST(JsonDump, ReplacesInvalidUtf8InsteadOfThrowing) {
  json::Json j = {{"k", std::string("a\xFF" "b")}};
  EXPECT_EQ(json::dump(j), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Text, Utf8AndBoundaries) {
  EXPECT_TRUE(text::valid_utf8("héllo"));
  EXPECT_FALSE(text::valid_utf8("\xC3"));
  EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(text::valid_utf8("\xC0\x80"));      // overlong
  EXPECT_EQ(text::to_valid_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  std::string s = "ab\xE4\xB8\xAD" "c";  // 中 at bytes 2..4
  EXPECT_EQ(text::boundary_at_or_after(s, 2), 2u);
  EXPECT_EQ(text::boundary_at_or_after(s, 3), 5u);
  EXPECT_EQ(text::strip_query_fragment("http://h/p?token=1#x"), "http://h/p");
  EXPECT_EQ(text::strip_query_fragment("?x"), "");
}

TEST(Text, UnsignedDecimal) {
  struct Case {
    const char* in;
    bool ok;
    unsigned long long v;
  } cases[] = {{"5", true, 5},   {"+5", true, 5},  {"+", false, 0}, {"", false, 0},
               {"-5", false, 0}, {"1.0", false, 0}, {"1 0", false, 0},
               {"18446744073709551615", true, 18446744073709551615ull}, {"18446744073709551616", false, 0}};
  for (const auto& c : cases) {
    unsigned long long v = 0;
    EXPECT_EQ(text::parse_u64(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

TEST(Url, StrictParserTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    int port;  // effective, -1 when none
  } cases[] = {
      {"https://Example.COM/a?b#c", true, "https", "example.com", 443},
      {"http://127.0.0.1:8080/", true, "http", "127.0.0.1", 8080},
      {"ws://[::1]:3000/ws", true, "ws", "::1", 3000},
      {"vtapp://localhost/index.html", true, "vtapp", "localhost", -1},
      {"about:blank", true, "about", "", -1},
      {"http://a b/", false, "", "", 0},
      {"http://host\\evil/", false, "", "", 0},
      {"/relative/path", false, "", "", 0},
      {"http://h:99999/", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    auto p = u->effective_port();
    EXPECT_EQ(p ? int(*p) : -1, c.port) << c.in;
  }
  auto u = parse_url("http://user:pw@h/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_userinfo);
}

}  // namespace
}  // namespace vt
