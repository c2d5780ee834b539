// The simdjson strict reader against the nlohmann strict reader: the same
// acceptance and the same value, number types included, and large strings
// left out as views that hold exactly their value.
#include "runtime/json_simd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "tests/support/json_compare.hpp"

namespace vt::json {
namespace {

using namespace std::string_literals;

using test::same_json;

Result<SimdRead> simd(std::string_view text, std::size_t detach_from = kNoDetaching) {
  auto padded = PaddedText::copy_of(text);
  auto r = parse_strict_simd(*padded, detach_from);
  // The views must not outlive the copy: keep the test to values.
  if (r) r->detached.clear();
  return r;
}

TEST(JsonSimd, AcceptsAndRefusesExactlyAsTheStrictReader) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string deep_bad = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string deep_obj = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += "{\"a\":";
    s += "1";
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += "}";
    return s;
  }();
  const std::vector<std::string> cases = {
      // accepted
      "{}",
      "[]",
      " {\"a\" : [1, 2.5, -3, true, false, null, \"x\"]}\r\n\t",
      "\"root\"",
      "17",
      "-0",
      "-0.0",
      "0.0",
      "1e5",
      "1E+2",
      "2.5e-3",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "1.7976931348623157e308",
      "{\"a\":\"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"}",
      "[\"\\u0000\"]",
      "{\"\":1,\"b\":{\"\":2}}",
      "{\"k\\u0041\":1,\"kA\":2}",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\"]",
      deep_ok,
      deep_obj,
      "[[],{},[{}]]",
      // refused
      "",
      "   ",
      "{\"a\":1,\"a\":2}",
      "{\"a\":{\"b\":1,\"b\":1}}",
      "\xEF\xBB\xBF{}",
      "[1] // c",
      "/* c */ [1]",
      "[1,/*c*/2]",
      "{} x",
      "{}}",
      "[1]]",
      "[1] [2]",
      "1 2",
      "\"a\" \"b\"",
      "[1,]",
      "{\"a\":1,}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[+1]",
      "[1x]",
      "[0x10]",
      "[NaN]",
      "[Infinity]",
      "1e400",
      "-1e400",
      "[tru]",
      "[true1]",
      "[nul]",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "[\"a\tb\"]",
      "[\"\xff\"]",
      "[\"\xC3\"]",
      "[\"\\uD800\"]",
      "[\"\\uDC00\"]",
      "[\"\\uD800\\u0041\"]",
      "{\"\\uD800\":1}",
      "[\"\\x41\"]",
      "[\"abc]",
      "[\"a\"b\"]",
      "\"a\"x",
      "\"c\":null",
      "\"a\",1",
      "1,2",
      "null]",
      "true}",
      "-1:",
      deep_bad,
      "[",
      "{",
      "{\"a\":",
      "]",
      "nul",
      "truex",
      "\"\\u12\"",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "\x00"s,
      "[1]\x00"s,
      "{\"a\":1}\n\xEF\xBB\xBF",
  };
  for (const std::string& text : cases) {
    auto expected = parse_strict(text);
    auto got = simd(text);
    ASSERT_EQ(got.has_value(), expected.has_value())
        << "input: " << text.substr(0, 80) << "\nnlohmann: " << (expected ? expected->dump() : expected.error())
        << "\nsimdjson: " << (got ? got->value.dump() : got.error());
    if (expected) {
      EXPECT_TRUE(same_json(got->value, *expected)) << text << ": " << got->value.dump();
    }
  }
}

TEST(JsonSimd, ErrorsNameTheProblemWithoutQuotingValues) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\"key\":1,\"key\":\"secret\"}", "duplicate key \"key\""},
      {"\xEF\xBB\xBF[]", "byte-order mark before the JSON value"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "nesting deeper than 512"},
      {"[1] x", "invalid JSON (text after the value)"},
      {"1e999", "number overflow"},
  };
  for (const auto& c : cases) {
    auto r = simd(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = simd("[\"secret-value\" x]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
}

TEST(JsonSimd, LargeMemberStringsBelowObjectsOnlyAreLeftOutAsViews) {
  const std::string big(100, 'Q');
  const std::string text = "{\"id\":\"" + big + "\",\"params\":{\"content\":\"" + big + "\",\"esc\":\"" + big +
                           "\\n\",\"small\":\"x\",\"list\":[\"" + big + "\"],\"deep\":{\"k\":\"" + big + "\"}}}";
  auto padded = PaddedText::copy_of(text);
  auto r = parse_strict_simd(*padded, 64);
  ASSERT_TRUE(r) << r.error();
  struct Want {
    std::vector<std::string> path;
  } want[] = {{{"id"}}, {{"params", "content"}}, {{"params", "deep", "k"}}};
  ASSERT_EQ(r->detached.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r->detached[i].path, want[i].path);
    EXPECT_EQ(r->detached[i].text, big);
    // A view into the copy, not into a string of its own.
    EXPECT_GE(r->detached[i].text.data(), padded->view().data());
    EXPECT_LE(r->detached[i].text.data() + big.size(), padded->view().data() + padded->view().size());
  }
  // What stays: escaped and short strings, array items; the left-out members are absent.
  Json expected = *parse_strict(text);
  expected.erase("id");
  expected["params"].erase("content");
  expected["params"]["deep"].erase("k");
  EXPECT_TRUE(same_json(r->value, expected)) << r->value.dump();

  // Restoring puts back exactly the value the nlohmann reader gives.
  Json value = r->value;
  for (const auto& d : r->detached) {
    Json* at = &value;
    for (std::size_t i = 0; i + 1 < d.path.size(); ++i) at = &(*at)[d.path[i]];
    (*at)[d.path.back()] = std::string(d.text);
  }
  EXPECT_TRUE(same_json(value, *parse_strict(text)));
}

TEST(JsonSimd, ADetachedKeyStillCountsForDuplicates) {
  const std::string big(64, 'A');
  for (const std::string& text : {"{\"c\":\"" + big + "\",\"c\":1}", "{\"c\":1,\"c\":\"" + big + "\"}",
                                  "{\"c\":\"" + big + "\",\"c\":\"" + big + "\"}"}) {
    auto padded = PaddedText::copy_of(text);
    auto r = parse_strict_simd(*padded, 64);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "duplicate key \"c\"");
  }
}

// `n` values: a sequence of n - 1 empty maps.
std::string dense(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 1; i < n; ++i) s += i == 1 ? "{}" : ",{}";
  return s + "]";
}

TEST(JsonSimd, BothReadersRefuseADocumentPastItsValueBudget) {
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string text;
    std::size_t max_values;
    bool accepted;
  } cases[] = {
      {dense(5), 5, true},
      {dense(6), 5, false},
      {"{\"a\":{\"b\":[1,2]}}", 5, true},
      {"{\"a\":{\"b\":[1,2,3]}}", 5, false},
      // A string is one value whatever its length.
      {"{\"content\":\"" + huge + "\"}", 2, true},
      {"\"" + huge + "\"", 1, true},
      {"[\"" + huge + "\"]", 1, false},
      {"7", 1, true},
      {"7", 0, false},
      // Counted before the text is indexed: what strings hold is no value,
      // an empty container holds none, a wide object one per member.
      {R"(["a,b","[c{","\\\",{"])", 4, true},
      {R"(["a,b","[c{","\\\",{"])", 3, false},
      {"[ [ ] , { } ]", 3, true},
      {"[ [ ] , { } ]", 2, false},
      {R"({"a":0,"b":{"c":[]}})", 4, true},
      {R"({"a":0,"b":{"c":[]}})", 3, false},
      // The default bound.
      {dense(kMaxValues), kMaxValues, true},
      {dense(kMaxValues + 1), kMaxValues, false},
  };
  for (const auto& c : cases) {
    const std::string what = c.text.substr(0, 40) + " (" + std::to_string(c.max_values) + ")";
    const std::string error = "more than " + std::to_string(c.max_values) + " values in one document";
    auto padded = PaddedText::copy_of(c.text);
    auto simd_read = parse_strict_simd(*padded, 64, c.max_values);
    ReadOptions opts;
    opts.max_values = c.max_values;
    auto plain = parse_strict(c.text, opts);
    ASSERT_EQ(simd_read.has_value(), c.accepted) << what;
    ASSERT_EQ(plain.has_value(), c.accepted) << what;
    if (!c.accepted) {
      EXPECT_EQ(simd_read.error(), error) << what;
      EXPECT_EQ(plain.error(), error) << what;
    } else {
      EXPECT_LE(simd_read->values, c.max_values) << what;
    }
  }
  // The lenient reader and the defaults hold the same bound.
  EXPECT_TRUE(parse(dense(kMaxValues)));
  EXPECT_FALSE(parse(dense(kMaxValues + 1)));
  EXPECT_FALSE(parse_strict(dense(kMaxValues + 1)));
  EXPECT_FALSE(simd(dense(kMaxValues + 1)));
}

TEST(JsonSimd, LargeStringsFindAndRestoreByName) {
  auto owner = PaddedText::copy_of("abcdef");
  LargeStrings large(owner, {{"content", owner->view().substr(0, 3)}, {"other", owner->view().substr(3)}});
  EXPECT_EQ(large.find("content"), "abc");
  EXPECT_EQ(large.find("Content"), std::nullopt);
  Json params = Json::object();
  large.restore_into(params, {"content"});
  EXPECT_EQ(params, (Json{{"other", "def"}}));
  EXPECT_EQ(large.find("content"), "abc");
  EXPECT_EQ(large.find("other"), std::nullopt);
  large.restore_into(params);
  EXPECT_TRUE(large.empty());
  EXPECT_EQ(params, (Json{{"content", "abc"}, {"other", "def"}}));
}

}  // namespace
}  // namespace vt::json
