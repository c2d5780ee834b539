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
      // nlohmann alone would stop at the NUL and take what came before it.
      {"text after a NUL byte", std::string("{\"a\":1}\0{\"a\":2}", 15), false},
      {"NUL after the value", std::string("[1]\0", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_strict(c.text).has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(json::parse(std::string("{\"a\":1}\0 x", 10))) << "the peer reader too";
}

TEST(StrictJson, EveryReaderRefusesComments) {
  const char* with_comments[] = {
      R"({"id":36,/*c*/"method":"ping"})",
      "// c\n{\"a\":1}",
      "{\"a\":1} // c",
      "/* c */{}",
      "{} /* c */",
      "[1,/* c */2]",
      "{\"a\":1 /* c */}",
      "{\"a\":1 /* unterminated",
  };
  for (const char* t : with_comments) {
    auto a = json::parse_strict(t);
    auto c = json::parse(t);
    ASSERT_FALSE(a) << t;
    ASSERT_FALSE(c) << t;
    for (const auto* e : {&a.error(), &c.error()}) {
      EXPECT_NE(e->find("comments are not JSON"), std::string::npos) << t << ": " << *e;
    }
  }
  // Comment marks inside strings are text.
  auto r = json::parse_strict(R"({"a":"/* x */ // y"})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], "/* x */ // y");
  EXPECT_FALSE(json::parse_strict("{}/"));
}

TEST(StrictJson, ErrorTextQuotesNoValue) {
  for (const char* t : {R"({"token":"s3cret)", R"({"token":"s3cret"x})", R"({"token":s3cret})"}) {
    auto r = json::parse_strict(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("at byte"), std::string::npos) << r.error();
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
  json::Json j = {{"k", std::string("a\xFF"
                                    "b")}};
  EXPECT_EQ(json::dump(j),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Exact-name lookup only; a value that is no object reads as an empty one,
// and a member of another type is found by `member` but is no text.
TEST(JsonMembers, LookupByShapeTable) {
  struct Case {
    const char* doc;
    const char* key;
    bool found;
    const char* text;  // nullptr: no text member
  };
  const Case cases[] = {
      {R"({"k":"v"})", "k", true, "v"},   {R"({"k":""})", "k", true, ""},         {R"({"k":null})", "k", true, nullptr},
      {R"({"k":1})", "k", true, nullptr}, {R"({"k":["v"]})", "k", true, nullptr}, {R"({"K":"v"})", "k", false, nullptr},
      {R"({})", "k", false, nullptr},     {R"(["k"])", "k", false, nullptr},      {R"("k")", "k", false, nullptr},
      {R"(null)", "k", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " / " + c.key);
    auto j = json::parse(c.doc);
    ASSERT_TRUE(j);
    EXPECT_EQ(json::member(*j, c.key) != nullptr, c.found);
    const std::string* text = json::string_member(*j, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(json::string_or_empty(*j, c.key), "");
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(*text, c.text);
      EXPECT_EQ(text, &(*j)[c.key].get_ref<const std::string&>());  // no copy
      EXPECT_EQ(json::string_or_empty(*j, c.key), c.text);
    }
  }
}

TEST(Text, Utf8AndBoundaries) {
  EXPECT_TRUE(text::valid_utf8("héllo"));
  EXPECT_FALSE(text::valid_utf8("\xC3"));
  EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(text::valid_utf8("\xC0\x80"));      // overlong
  EXPECT_EQ(text::to_valid_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  std::string s =
      "ab\xE4\xB8\xAD"
      "c";  // 中 at bytes 2..4
  EXPECT_EQ(text::boundary_at_or_after(s, 2), 2u);
  EXPECT_EQ(text::boundary_at_or_after(s, 3), 5u);
  EXPECT_EQ(text::strip_query_fragment("http://h/p?token=1#x"), "http://h/p");
  EXPECT_EQ(text::strip_query_fragment("?x"), "");
}

// What a peer's text shows as: nothing in it may reorder what follows,
// break a line or hide itself, and a name that shows as itself stays as it is.
TEST(Text, VisibleTextEscapesWhatDoesNotShowAsItself) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;
  } cases[] = {
      {"right-to-left override", "invoice\u202Efdp.sh", "invoice\\u202Efdp.sh"},
      {"forged line", "a.txt\u2028\u2028说明：只读取", "a.txt\\u2028\\u2028说明：只读取"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"isolates and marks", "\u2066x\u2069\u200F\u200E\u061C", "\\u2066x\\u2069\\u200F\\u200E\\u061C"},
      {"zero width and joiners", "a\u200Bb\u200Dc\u2060d\uFEFF", "a\\u200Bb\\u200Dc\\u2060d\\uFEFF"},
      {"soft hyphen and fillers", "a\u00ADb\u3164c\u115F", "a\\u00ADb\\u3164c\\u115F"},
      {"variation selector", "a\uFE0F", "a\\uFE0F"},
      {"tag beyond the first plane", "a\U000E0041", "a\\U000E0041"},
      {"C0 controls and DEL", "a\nb\rc\td\x1b[2Je\x7f", "a\\u000Ab\\u000Dc\\u0009d\\u001B[2Je\\u007F"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"C1 control", "a\u0085b\u009Bc", "a\\u0085b\\u009Bc"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3",
       "a\\xFFb\\xC3"},
      {"surrogate bytes", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"kept: Chinese, single spaces, emoji", "报告 2026 终稿 \U0001F600.txt", "报告 2026 终稿 \U0001F600.txt"},
      {"a run of spaces as its count", "notes.txt" + std::string(180, ' ') + "说明", "notes.txt\\u0020×180说明"},
      {"two spaces, then one", "a  b c", "a\\u0020×2b c"},
      {"other white space", "a\u3000b\u00A0c\u2003d\u205Fe\u1680f\u202Fg",
       "a\\u3000b\\u00A0c\\u2003d\\u205Fe\\u1680f\\u202Fg"},
      {"spaces around other white space", " \u3000  ", " \\u3000\\u0020×2"},
      {"kept: combining accent", "e\u0301", "e\u0301"},
      {"kept: a backslash", "C:\\dir\\u202E", "C:\\dir\\u202E"},
  };
  for (const auto& c : cases) {
    std::string shown = text::visible_text(c.in);
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(text::visible_text(shown), shown) << c.name << ": escaping twice changes nothing";
  }
}

// A long name shown in a question: cut in its middle to the limit, its
// start and end kept, no escape split.
TEST(Text, ShortenedKeepsBothEndsAndWholeEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"short enough", "abcdef", 6, "abcdef"},
      {"cut in the middle", "abcdefghij", 5, "ab…ij"},
      {"counted in characters", "报告报告报告报告", 5, "报告…报告"},
      {"an escape at the head's cut", "a\\u3000bcdefghij", 6, "a…hij"},
      {"an escape at the tail's cut", "abcdefghij\\u3000xy", 7, "abc…xy"},
      {"a count kept whole", "abcdefgh\\u0020×180xyz", 10, "abcd…xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::shortened(c.in, c.max), c.out) << c.name;
  // Every limit, on text with escapes of each kind: never longer, always
  // valid, both ends kept.
  const std::string mixed = text::visible_text("a\u3000报告  \xFF" + std::string(5, ' ') + "\U000E0041z");
  for (std::size_t max = 3; max < 40; ++max) {
    const std::string cut = text::shortened(mixed, max);
    EXPECT_TRUE(text::valid_utf8(cut)) << max;
    EXPECT_EQ(cut.front(), 'a') << max;
    EXPECT_EQ(cut.back(), 'z') << max;
    std::size_t chars = 0;
    for (unsigned char ch : cut) chars += (ch & 0xC0) != 0x80;
    EXPECT_LE(chars, max) << cut;
  }
  const std::string long_name = text::visible_text(std::string(9996, 'x') + "-end");
  const std::string cut = text::shortened(long_name, 160);
  EXPECT_TRUE(cut.starts_with("xxxx") && cut.ends_with("x-end")) << cut;
}

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", " \t\n\v\f\r a b \r\n", "a b"},
      {"only white space", " \xC2\xA0\xE3\x80\x80\t", ""},
      {"NEL and NBSP", "\xC2\x85x\xC2\xA0", "x"},
      {"ogham space", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"en quad .. hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"ideographic space", "\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80", "\xE4\xB8\xAD"},
      {"middle kept", " a\xE3\x80\x80 b ", "a\xE3\x80\x80 b"},
      {"zero width space is not white", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"BOM is not white", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"mongolian vowel separator is not white", "x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
      {"invalid bytes stop the trim", "\xFF x \xFF", "\xFF x \xFF"},
      {"lone continuation bytes", "\xA0x\x85", "\xA0x\x85"},
      {"truncated NEL", " x\xC2", "x\xC2"},
      {"truncated ideographic space", "\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},
      {"overlong space", "\xC0\xA0x", "\xC0\xA0x"},
      {"white space behind an invalid byte stays", " \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_unicode(c.in), c.out) << c.name;
  }
  // The ASCII trim stays ASCII.
  EXPECT_EQ(text::trim("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Text, UnsignedDecimal) {
  struct Case {
    const char* in;
    bool ok;
    unsigned long long v;
  } cases[] = {{"5", true, 5},
               {"+5", true, 5},
               {"+", false, 0},
               {"", false, 0},
               {"-5", false, 0},
               {"1.0", false, 0},
               {"1 0", false, 0},
               {"18446744073709551615", true, 18446744073709551615ull},
               {"18446744073709551616", false, 0}};
  for (const auto& c : cases) {
    unsigned long long v = 0;
    EXPECT_EQ(text::parse_u64(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

// The maskers of secrets and addresses all rest on this: a replacement that
// holds the text it replaces must not be masked again (or loop).
TEST(Text, ReplaceAll) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {{"a tok b tok", "tok", "***", "a *** b ***"},
               {"toktok", "tok", "***", "******"},
               {"aaa", "aa", "x", "xa"},
               {"a tok", "tok", "[tok]", "a [tok]"},
               {"a tok", "", "***", "a tok"},
               {"", "tok", "***", ""},
               {"tok", "tok", "", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    text::replace_all(s, c.from, c.to);
    EXPECT_EQ(s, c.out) << c.in << " / " << c.from;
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
      // Read by the URL library as the address 127.0.0.1 and a path "evil.com:8080/ws".
      {"ws://127.0.0.1evil.com:8080/ws", false, "", "", 0},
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
