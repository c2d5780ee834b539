#include "src/records/last_json_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vt::records {
namespace {

using json::Json;

TEST(LastJsonLine, OnlyTheLastLineIsRead) {
  struct Case {
    std::string output;
    std::string line;
    const char* value;  // compact JSON; null: does not parse
  } cases[] = {
      {"step 1\nstep 2\n{\"ok\":true}\n", R"({"ok":true})", R"({"ok":true})"},
      {"{\"ok\":true}", R"({"ok":true})", R"({"ok":true})"},
      {"x\r\n[1, 2]\r\n", "[1, 2]", "[1,2]"},
      {"x\n \t\xe3\x80\x80{\"a\":1}\xc2\xa0 \r\n", R"({"a":1})", R"({"a":1})"},
      {"progress\n42", "42", "42"},
      // An empty last line, and no output at all.
      {"{\"ok\":true}\n\n", "", nullptr},
      {"{\"ok\":true}\n  \n", "", nullptr},
      {"", "", nullptr},
      {"\n", "", nullptr},
      // One value and nothing else, strictly.
      {"1 2\n", "1 2", nullptr},
      {"{\"a\":1,\"a\":2}\n", R"({"a":1,"a":2})", nullptr},
      {"{\"a\":1} // note\n", R"({"a":1} // note)", nullptr},
      // Bytes that are not UTF-8 come back replaced.
      {"ok\n\"\xff\"\n", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      // A carriage return without a line feed is no line end.
      {"[1]\r[2]\n", "[1]\r[2]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_last_json_line(c.output);
    EXPECT_EQ(r.line, c.line) << c.output;
    EXPECT_EQ(last_output_line(c.output), c.line) << c.output;
    if (c.value) {
      ASSERT_TRUE(r.value.has_value()) << c.output << ": " << r.value.error();
      EXPECT_EQ(json::dump(*r.value), c.value);
    } else {
      ASSERT_FALSE(r.value.has_value()) << c.output;
      EXPECT_FALSE(r.value.error().empty());
    }
  }
}

}  // namespace
}  // namespace vt::records
