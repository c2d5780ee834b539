// The wire side of skill delivery: the record readers, the name rule, the
// base address, the per-file checks, the index reader, and the fetch against
// the fake control plane on loopback.
#include "src/updates/skill_bundle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "src/updates/release.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/process_runner.hpp"

namespace vt::updates {
namespace {

using json::Json;
using test::FakeControlPlane;
using test::HttpReply;

Json parse(const char* text) { return *json::parse_strict(text); }

// "" when the reader accepts; else its whole failure text.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error();
}

TEST(SkillRecords, ReadByKeyOrAsATupleWithTheReadersTexts) {
  auto file = [](const Json& v) { return error_of(read_remote_file(v)); };
  auto skill = [](const Json& v) { return error_of(read_remote_skill_record(v)); };
  auto bundle = [](const Json& v) { return error_of(read_remote_bundle_record(v)); };
  auto cfg = [](const Json& v) { return error_of(read_skill_sync_config(v)); };
  struct Case {
    const char* what;
    std::function<std::string(const Json&)> read;
    const char* json;
    const char* error;  // "" = accepted
  } cases[] = {
      {"file object", file, R"({"path":"a.md","encoding":"base64","content":"QQ==","extra":[1]})", ""},
      {"file path only", file, R"({"path":"a.md"})", ""},
      {"file without path", file, R"({"content":"x"})", "missing field `path`"},
      {"file path wrong type", file, R"({"path":3})", "invalid type: integer, expected a string"},
      {"file content null", file, R"({"path":"a","content":null})", "invalid type: null, expected a string"},
      {"file type before missing", file, R"({"encoding":true})", "invalid type: boolean, expected a string"},
      {"file tuple whole", file, R"(["a.md","base64","QQ=="])", ""},
      {"file tuple short", file, R"(["a.md"])", ""},
      {"file tuple empty", file, R"([])", "invalid length 0, expected struct RemoteFile with 3 elements"},
      {"file tuple long", file, R"(["a","b","c","d"])",
       "invalid length 4, expected struct RemoteFile with at most 3 elements"},
      {"file tuple wrong type", file, R"(["a",1.5])", "invalid type: floating point, expected a string"},
      {"file string", file, R"("a.md")", "invalid type: string, expected struct RemoteFile"},
      {"file null", file, "null", "invalid type: null, expected struct RemoteFile"},
      {"skill object", skill, R"({"name":"a","sha256":"h"})", ""},
      {"skill without hash", skill, R"({"name":"a"})", "missing field `sha256`"},
      {"skill tuple short", skill, R"(["a"])", "invalid length 1, expected struct RemoteSkill with 2 elements"},
      {"skill number", skill, "7", "invalid type: integer, expected struct RemoteSkill"},
      {"bundle empty object", bundle, "{}", ""},
      {"bundle files not a list", bundle, R"({"files":{}})", "invalid type: map, expected a sequence"},
      {"bundle file fails the bundle", bundle, R"({"files":[{"path":"a"},{"content":"x"}]})", "missing field `path`"},
      {"bundle tuple", bundle, R"(["h",[["a.md"]]])", ""},
      {"bundle tuple long", bundle, R"(["h",[],1])",
       "invalid length 3, expected struct RemoteBundle with at most 2 elements"},
      {"bundle array of bool", bundle, "true", "invalid type: boolean, expected struct RemoteBundle"},
      {"cfg empty", cfg, "{}", ""},
      {"cfg tuple", cfg, R"(["http://x","t"])", ""},
      {"cfg token wrong type", cfg, R"({"token":["secret"]})", "invalid type: sequence, expected a string"},
      {"cfg string is never quoted", cfg, R"("secret-token")", "invalid type: string, expected struct SkillSyncConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.json)), c.error) << c.what;
}

TEST(SkillRecords, FieldsLandWhereTheyBelong) {
  auto f = read_remote_file(parse(R"(["p","e","c"])"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, "p");
  EXPECT_EQ(f->encoding, "e");
  EXPECT_EQ(f->content, "c");
  auto b = read_remote_bundle("s", parse(R"({"sha256":"h","files":[{"path":"x","content":"y"}]})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sha256, "h");
  ASSERT_EQ(b->files.size(), 1u);
  EXPECT_EQ(b->files[0].content, "y");
  EXPECT_EQ(b->files[0].encoding, "");
  auto cfg = read_skill_sync_config(parse(R"(["base"])"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->api_base, "base");
  EXPECT_EQ(cfg->token, "");
  EXPECT_EQ(read_remote_bundle("demo", parse(R"({"files":[{}]})")).error(),
            "技能 demo 响应结构异常: missing field `path`");
}

TEST(SkillNames, TheRule) {
  for (const char* ok : {"a", "alpha", "a-b", "x1-2-y", "0", "a-very-long-name-without-any-limit-at-all"}) {
    EXPECT_TRUE(is_valid_skill_name(ok)) << ok;
  }
  for (const char* bad : {"", "Demo", "a--b", "-x", "x-", "skill_1", "a.b", "a b", ".tmp-a", "é", "-"}) {
    EXPECT_FALSE(is_valid_skill_name(bad)) << bad;
  }
}

TEST(SkillApiBase, TrimsBlanksAndClosingSlashes) {
  for (const char* given : {"http://h:1", " http://h:1 ", "http://h:1/", "\t http://h:1/// \n", "\u3000http://h:1/"}) {
    auto b = skill_api_base({given, ""});
    ASSERT_TRUE(b) << given;
    EXPECT_EQ(*b, "http://h:1") << given;
  }
  EXPECT_EQ(*skill_api_base({"https://h/prefix/", ""}), "https://h/prefix");
  for (const char* blank : {"", "   ", "/", "///", " / "}) {
    EXPECT_EQ(skill_api_base({blank, ""}).error(), "未提供 api_base") << blank;
  }
  EXPECT_EQ(skill_index_url("http://h:1"), "http://h:1/api/v1/skills/bundle");
  EXPECT_EQ(skill_bundle_url("http://h:1", "alpha"), "http://h:1/api/v1/skills/bundle/alpha");
}

TEST(SkillFiles, PathRule) {
  struct Case {
    std::string path;
    const char* normal;  // nullptr = refused
  } cases[] = {
      {"docs/guide.md", "docs/guide.md"},
      {"docs\\guide.md", "docs/guide.md"},
      {"a//b", "a//b"},
      {"./a", "./a"},
      {"sub/.vt-skill.json", "sub/.vt-skill.json"},
      {"../x", nullptr},
      {"../escape", nullptr},
      {"a..b/c.md", nullptr},
      {"/x", nullptr},
      {"\\x", nullptr},
      {"C:x", nullptr},
      {"a:b", nullptr},
      {"", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"a\nb", nullptr},
      {"tab\there", nullptr},
      {"del\x7f", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_skill_path("demo", RemoteFile{c.path, "", ""});
    if (c.normal) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.normal);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "技能 demo 的文件路径越界：" + c.path);
    }
  }
}

TEST(SkillFiles, ContentDecodingAndItsLimit) {
  using Kind = SkillContentError::Kind;
  auto decode = [](std::string encoding, std::string content) {
    return decode_skill_content("demo", RemoteFile{"d/f.bin", std::move(encoding), std::move(content)});
  };
  EXPECT_EQ(*decode("base64", "QQ=="), "A");
  EXPECT_EQ(*decode("", "line\r\n"), "line\r\n");
  EXPECT_EQ(*decode("BASE64", "QQ=="), "QQ==");
  EXPECT_EQ(*decode("utf8", "QQ"), "QQ");
  for (const char* bad : {"QQ", "QR==", "QQ==\n", "Q Q==", "QQ=A", "Q===", "*Q=="}) {
    auto r = decode("base64", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::Decode) << bad;
    EXPECT_TRUE(r.error().text.starts_with("base64 解码失败 d/f.bin: ")) << r.error().text;
  }
  const std::string at_limit(kMaxSkillFileBytes, 'x');
  const std::string past_limit(kMaxSkillFileBytes + 1, 'x');
  EXPECT_EQ(decode("", at_limit)->size(), kMaxSkillFileBytes);
  EXPECT_EQ(decode("base64", base64::encode(at_limit))->size(), kMaxSkillFileBytes);
  for (auto r : {decode("", past_limit), decode("base64", base64::encode(past_limit))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::TooLarge);
    EXPECT_EQ(r.error().text, "技能 demo 的 d/f.bin 超限（>524288B）");
  }
}

TEST(SkillFiles, FileCountLimit) {
  RemoteBundle b;
  b.files.resize(kMaxSkillFiles);
  EXPECT_TRUE(check_skill_file_count("demo", b));
  b.files.resize(kMaxSkillFiles + 1);
  EXPECT_EQ(check_skill_file_count("demo", b).error(), "技能 demo 文件数超限（201>200）");
}

TEST(SkillIndexReader, DropsWhatDoesNotRead) {
  auto idx = *read_skill_index(parse(R"({"version":"v7","skills":[
      {"name":"alpha","sha256":"1"}, ["beta","2"], {"name":"Demo","sha256":"x"}, {"name":"a--b","sha256":"x"},
      {"name":"-x","sha256":"x"}, {"name":"x-","sha256":"x"}, {"name":"skill_1","sha256":"x"},
      {"name":"","sha256":"x"}, {"name":"nohash"}, 5, "gamma", null, {"name":"alpha","sha256":"3"}]})"));
  EXPECT_EQ(idx.version, "v7");
  EXPECT_EQ(idx.skills, (std::map<std::string, std::string>{{"alpha", "3"}, {"beta", "2"}}));
  for (const char* foreign : {"[]", R"("x")", R"({"version":"v"})", R"({"version":3,"skills":{}})", "null"}) {
    auto i = *read_skill_index(parse(foreign));
    EXPECT_TRUE(i.skills.empty()) << foreign;
    EXPECT_EQ(i.version, std::string_view(foreign) == R"({"version":"v"})" ? "v" : "") << foreign;
  }
}

// Every element counts towards the cap, whether it reads or not.
TEST(SkillIndexReader, ALongerListThanTheCapIsRefused) {
  Json at = Json{{"skills", Json::array()}};
  for (std::size_t i = 0; i < kMaxSkillIndexEntries; ++i)
    at["skills"].push_back(Json{{"name", fmt::format("s{}", i)}, {"sha256", "x"}});
  auto read = read_skill_index(at);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->skills.size(), kMaxSkillIndexEntries);
  Json over = at;
  over["skills"].push_back(5);
  EXPECT_EQ(read_skill_index(over).error(), "技能索引过大：1001 项，上限 1000 项");
}

class SkillFetch : public ::testing::Test {
 protected:
  Result<Json> fetch(std::string url, std::string token, std::size_t cap = kSkillReplyMaxBytes,
                     std::chrono::milliseconds timeout = kSkillFetchTimeout) {
    net::HttpClient client;
    return Runtime::global().block_on(fetch_skill_json(client, std::move(url), std::move(token), cap, timeout));
  }
  // The size test's tens of MiB can outlast the everyday lifetime on a
  // loaded sanitizer build; the fake then stops answering.
  FakeControlPlane fake_{FakeControlPlane::Options{std::nullopt, std::chrono::minutes(10)}};
};

TEST_F(SkillFetch, SendsTheTrimmedTokenAndNoHeaderOfItsOwn) {
  fake_.on_http("/j", HttpReply{200, R"([1,"two"])"});
  auto r = fetch(fake_.http_base() + "/j", " t ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, parse(R"([1,"two"])"));
  auto r2 = fetch(fake_.http_base() + "/j", " \t ");
  ASSERT_TRUE(r2) << r2.error();
  auto seen = fake_.http_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(test::find_header(seen[0].headers, "Authorization"), "Bearer t");
  EXPECT_FALSE(test::find_header(seen[1].headers, "Authorization"));
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Authorization") << name << ": " << value;
  }
}

// Answers of dense JSON under their byte bounds: each is refused at the
// readers' value bound instead of costing some 40 times its size.
TEST_F(SkillFetch, DenseAnswersAreRefusedAtTheValueBound) {
  std::string dense = "[";
  // 12 MiB: read whole, some 500 MiB, past the bound below with room to
  // spare; refused, a few copies of the text (the fake holds two).
  while (dense.size() < (std::size_t{12} << 20)) dense += "{},";
  dense += "{}]";
  fake_.on_http("/bundle", HttpReply{200, dense});
  fake_.on_http("/manifest", HttpReply{200, dense});
  const long before = test::peak_kib(::getpid());
  auto bundle = fetch(fake_.http_base() + "/bundle", "");
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), "响应解析失败: more than 262144 values in one document");
  auto manifest = Runtime::global().block_on(fetch_release(fake_.http_base() + "/manifest", std::chrono::seconds(60)));
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind, ReleaseFailure::Kind::Parse);
  EXPECT_EQ(manifest.error().text, "more than 262144 values in one document");
  EXPECT_LT(test::peak_kib(::getpid()) - before, 256 << 10) << "peak growth in KiB";
}

TEST_F(SkillFetch, FailureTexts) {
  fake_.on_http("/gone", HttpReply{404, "{}"});
  fake_.on_http("/odd", HttpReply{599, "{}"});
  fake_.on_http("/moved", HttpReply{302, "", {{"Location", "/ok"}}});
  fake_.on_http("/ok", HttpReply{200, "{}"});
  fake_.on_http("/text", HttpReply{200, "not json"});
  fake_.on_http("/dup", HttpReply{200, R"({"files":[{"path":"a","path":"b"}]})"});
  const std::string base = fake_.http_base();
  EXPECT_EQ(fetch(base + "/gone", "t").error(), "HTTP 404 Not Found @ " + base + "/gone");
  EXPECT_EQ(fetch(base + "/odd", "t").error(), "HTTP 599 <unknown status code> @ " + base + "/odd");
  // No redirect is followed: the token never goes anywhere it was not sent.
  EXPECT_EQ(fetch(base + "/moved", "t").error(), "HTTP 302 Found @ " + base + "/moved");
  EXPECT_TRUE(fetch(base + "/text", "").error().starts_with("响应解析失败: ")) << fetch(base + "/text", "").error();
  // The strict reader refuses a duplicated key before any record sees it.
  EXPECT_EQ(fetch(base + "/dup", "").error(), "响应解析失败: duplicate key \"path\"");
  for (const auto& r : fake_.http_requests()) EXPECT_NE(r.path, "/ok");
}

// A bundle the file limits allow is taken, though past the HTTP client's
// everyday cap; a reply past the fetch's own cap is refused as too large.
TEST_F(SkillFetch, TakesWhatTheFileLimitsAllowAndNamesASizeRefusal) {
  // Written out rather than dumped: the reader under test is the one pass
  // over these tens of MiB that counts.
  const std::string content(kMaxSkillFileBytes * 4 / 3, 'A');  // the base64 of a full file
  std::string body = R"({"files":[)";
  for (std::size_t i = 0; i < 100; ++i) {
    if (i > 0) body += ',';
    body += R"({"content":")" + content + R"(","encoding":"base64","path":"f)" + std::to_string(i) + R"("})";
  }
  body += "]}";
  ASSERT_GT(body.size(), net::kMaxResponseBytes);
  fake_.on_http("/big", HttpReply{200, std::move(body)});
  // The limit covers the whole transfer; tens of MiB on a loaded sanitizer
  // build take longer than the everyday one, and this is about the size.
  auto r = fetch(fake_.http_base() + "/big", "t", kSkillReplyMaxBytes, std::chrono::minutes(5));
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  EXPECT_EQ((*r)["files"].size(), 100u);

  fake_.on_http("/over", HttpReply{200, std::string(2048, ' ') + "{}"});
  auto over = fetch(fake_.http_base() + "/over", "t", 1024);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "响应过大 " + fake_.http_base() + "/over: 响应体超过上限 (1024 字节)");
}

TEST_F(SkillFetch, RefusedBeforeSending) {
  // A bearer token over plain http leaves only for this machine.
  auto plain = fetch("http://skills.example.invalid/api", "secret-token");
  EXPECT_EQ(plain.error(), "请求失败 http://skills.example.invalid/api: 令牌不经明文 http 发往非本机地址");
  auto bad_url = fetch("not a url", "secret-token");
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().starts_with("请求失败 not a url: ")) << bad_url.error();
  auto bad_token = fetch(fake_.http_base() + "/x", "sec\nret");
  ASSERT_FALSE(bad_token);
  EXPECT_TRUE(bad_token.error().starts_with("请求失败 " + fake_.http_base() + "/x: ")) << bad_token.error();
  for (const auto& e : {plain.error(), bad_url.error(), bad_token.error()}) {
    EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_EQ(e.find("sec\nret"), std::string::npos) << e;
  }
  EXPECT_TRUE(fake_.http_requests().empty());
}

}  // namespace
}  // namespace vt::updates
