// The session's token refresh: the endpoint derived from ws_url, the reply
// rules and the exchange against the fake control plane.
#include "src/link/refresh.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_control_plane.hpp"

namespace vt::link {
namespace {

using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::HttpReply;

TEST(TokenFault, ATokenFitsOnlyWhenItGoesIntoTheConnectAddressUnchanged) {
  const std::string longest(kMaxTokenBytes, 'a');
  struct Case {
    std::string token;
    TokenFault fault;
  } cases[] = {
      {"", TokenFault::None},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", TokenFault::None},
      {"a-b_c~d+e/f=g:h@i!$'()*,;?", TokenFault::None},
      {longest, TokenFault::None},
      {longest + "a", TokenFault::TooLong},
      {std::string("a\0b", 3), TokenFault::Unfit},
      {"a\tb", TokenFault::Unfit},
      {"a b", TokenFault::Unfit},
      {"a\x1b[0m", TokenFault::Unfit},
      {"a\r\nb", TokenFault::Unfit},
      {"a\x7f", TokenFault::Unfit},
      {"a#b", TokenFault::Unfit},
      {"a&b=c", TokenFault::Unfit},
      {"a\"b", TokenFault::Unfit},
      {"a<b>", TokenFault::Unfit},
      {"\xC3\xA9", TokenFault::Unfit},
  };
  for (const auto& c : cases) EXPECT_EQ(token_fault(c.token), c.fault) << c.token.substr(0, 40);
  EXPECT_EQ(token_refusal("续期响应", "token", TokenFault::TooLong), "续期响应的 token 过长（超过 8192 字节）");
  auto r = parse_refresh_reply(R"({"token":")" + longest + R"(a","refresh_token":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "续期响应的 token 过长（超过 8192 字节）");
}

TEST(RefreshEndpoint, MapsTheWsUrlOntoTheHttpApi) {
  struct Case {
    const char* ws_url;
    const char* endpoint;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080/api/v1/gateway/refresh"},
      {"wss://cp.example:443/ws", "https://cp.example/api/v1/gateway/refresh"},
      {"wss://cp.example/ws?x=1", "https://cp.example/api/v1/gateway/refresh"},
      {"ws://cp.example:80/deep/path", "http://cp.example/api/v1/gateway/refresh"},
      {"ws://cp.example:443/ws", "http://cp.example:443/api/v1/gateway/refresh"},
      {"wss://cp.example:80/ws", "https://cp.example:80/api/v1/gateway/refresh"},
      {"ws://[::1]:9000/ws", "http://[::1]:9000/api/v1/gateway/refresh"},
      {"WSS://CP.Example/ws", "https://cp.example/api/v1/gateway/refresh"},
  };
  for (const auto& c : cases) {
    auto e = refresh_endpoint(c.ws_url);
    ASSERT_TRUE(e) << c.ws_url << ": " << e.error();
    EXPECT_EQ(*e, c.endpoint) << c.ws_url;
  }
}

TEST(RefreshEndpoint, RefusesUrlsItCannotMap) {
  EXPECT_EQ(refresh_endpoint("ftp://cp.example/ws").error(), "不支持的协议: ftp");
  EXPECT_EQ(refresh_endpoint("https://cp.example/ws").error(), "不支持的协议: https");
  EXPECT_EQ(refresh_endpoint("ws:/no-host").error(), "ws_url 缺少主机名");
  for (const char* bad : {"cp.example/ws", "ws://cp.example\\ws", "ws://cp example/ws", ""}) {
    auto e = refresh_endpoint(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().starts_with("无效的 ws_url: ")) << bad << ": " << e.error();
  }
}

TEST(RefreshReply, NeedsTwoStrings) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"token":"a","refresh_token":"b"})", nullptr},
      {R"({"token":"","refresh_token":""})", nullptr},
      {R"({"token":"a","refresh_token":"b","user":{"id":1}})", nullptr},
      {R"({"token":"a"})", "续期响应缺少 refresh_token"},
      {R"({"token":"a","refresh_token":null})", "续期响应缺少 refresh_token"},
      {R"({"token":7,"refresh_token":"b"})", "续期响应缺少 token"},
      {R"({"refresh_token":"b"})", "续期响应缺少 token"},
      {R"(["token","refresh_token"])", "续期响应缺少 token"},
      {R"({"token":"a\r\nX-Injected: 1","refresh_token":"b"})", "续期响应的 token 含回车或换行"},
      {R"({"token":"a\n","refresh_token":"b"})", "续期响应的 token 含回车或换行"},
      {R"({"token":"a","refresh_token":"b\r"})", "续期响应的 refresh_token 含回车或换行"},
      {R"({"token":"a\u0000b","refresh_token":"b"})", "续期响应的 token 含回车或换行"},
      {R"({"token":"a","refresh_token":"b\u001b"})", "续期响应的 refresh_token 含回车或换行"},
  };
  for (const auto& c : cases) {
    auto r = parse_refresh_reply(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  EXPECT_EQ(*parse_refresh_reply(R"({"token":"","refresh_token":""})"), (TokenPair{"", ""}));
  auto junk = parse_refresh_reply("<html>");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("续期响应解析失败: ")) << junk.error();
}

class RefreshExchange : public ::testing::Test {
 protected:
  Result<TokenPair> refresh(const std::string& ws_url, const std::string& token,
                            std::chrono::milliseconds limit = 3000ms) {
    return rt_.block_on(refresh_tokens(http_, ws_url, token, limit));
  }
  void TearDown() override { rt_.shutdown(); }

  Runtime rt_{1, 2};
  net::HttpClient http_{rt_};
};

TEST_F(RefreshExchange, PostsTheRefreshTokenAsJson) {
  FakeControlPlane fake;
  fake.on_http("/api/v1/gateway/refresh", HttpReply{200, R"({"token":"t2","refresh_token":"r2"})"});
  auto r = refresh(fake.ws_url("/ws?tenant=1"), "r1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (TokenPair{"t2", "r2"}));
  auto rec = fake.http_requests().at(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/api/v1/gateway/refresh");
  EXPECT_EQ(rec.body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(test::find_header(rec.headers, "Content-Type"), "application/json");
}

TEST_F(RefreshExchange, ReportsRefusalsAndTransportFailures) {
  FakeControlPlane fake;
  fake.on_http("/api/v1/gateway/refresh",
               std::vector<HttpReply>{{401, "expired"}, {500, ""}, {200, "not json"}, {200, "late", {}, 2000ms}});
  EXPECT_EQ(refresh(fake.ws_url(), "r").error(), "续期被拒绝 (HTTP 401)");
  EXPECT_EQ(refresh(fake.ws_url(), "r").error(), "续期被拒绝 (HTTP 500)");
  EXPECT_TRUE(refresh(fake.ws_url(), "r").error().starts_with("续期响应解析失败: "));
  auto slow = refresh(fake.ws_url(), "r", 150ms);
  EXPECT_TRUE(slow.error().starts_with("续期请求失败: ")) << slow.error();

  std::string nowhere;
  {
    FakeControlPlane gone;
    nowhere = gone.ws_url();
  }
  auto refused = refresh(nowhere, "r");
  EXPECT_TRUE(refused.error().starts_with("续期请求失败: ")) << refused.error();
}

}  // namespace
}  // namespace vt::link
