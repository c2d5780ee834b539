#include "src/link/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/json.hpp"
#include "runtime/url.hpp"

namespace vt::link {

Result<std::string> refresh_endpoint(std::string_view ws_url) {
  auto url = parse_url(ws_url);
  if (!url) return fail("无效的 ws_url: " + url.error());
  std::string scheme;
  if (url->scheme == "ws")
    scheme = "http";
  else if (url->scheme == "wss")
    scheme = "https";
  else
    return fail("不支持的协议: " + url->scheme);
  if (url->host.empty()) return fail("ws_url 缺少主机名");
  std::string base = scheme + "://" + url->host_for_url();
  // ws and http share port 80, wss and https 443.
  std::uint16_t default_port = scheme == "http" ? 80 : 443;
  if (url->port && *url->port != default_port) base += fmt::format(":{}", *url->port);
  return base + "/api/v1/gateway/refresh";
}

TokenFault token_fault(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return TokenFault::TooLong;
  if (token.empty()) return TokenFault::None;
  // As the connect address is made and read: what the reader keeps as the
  // query's last member is the token exactly, or it does not fit.
  const std::string query = "token=" + std::string(token);
  auto url = parse_url("ws://h/?" + query);
  const bool fits = url && url->query == query && !url->fragment &&
                    std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f' && c != '&'; });
  return fits ? TokenFault::None : TokenFault::Unfit;
}

std::string token_refusal(std::string_view source, std::string_view which, TokenFault fault) {
  if (fault == TokenFault::TooLong) return fmt::format("{}的 {} 过长（超过 {} 字节）", source, which, kMaxTokenBytes);
  return fmt::format("{}的 {} 含回车或换行", source, which);
}

Result<TokenPair> parse_refresh_reply(std::string_view body) {
  auto j = json::parse(body);
  if (!j) return fail("续期响应解析失败: " + j.error());
  if (!j->is_object()) return fail("续期响应缺少 token");
  auto token = j->find("token");
  if (token == j->end() || !token->is_string()) return fail("续期响应缺少 token");
  auto refresh = j->find("refresh_token");
  if (refresh == j->end() || !refresh->is_string()) return fail("续期响应缺少 refresh_token");
  TokenPair pair{token->get<std::string>(), refresh->get<std::string>()};
  // A fault in either refuses the whole pair.
  if (auto f = token_fault(pair.token); f != TokenFault::None) return fail(token_refusal("续期响应", "token", f));
  if (auto f = token_fault(pair.refresh_token); f != TokenFault::None) {
    return fail(token_refusal("续期响应", "refresh_token", f));
  }
  return pair;
}

boost::asio::awaitable<Result<TokenPair>> refresh_tokens(net::HttpClient& http, std::string ws_url,
                                                         std::string refresh_token, std::chrono::milliseconds timeout) {
  const json::GiveBackOnExit give_back;  // what the answer held
  auto endpoint = refresh_endpoint(ws_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto request =
      net::HttpRequest::post_json(std::move(*endpoint), json::Json{{"refresh_token", refresh_token}}, timeout);
  auto reply = co_await http.send(std::move(request));
  if (!reply) co_return fail("续期请求失败: " + reply.error().text);
  if (reply->status < 200 || reply->status > 299) co_return fail(fmt::format("续期被拒绝 (HTTP {})", reply->status));
  co_return parse_refresh_reply(reply->body);
}

}  // namespace vt::link
