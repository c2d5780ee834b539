#include "src/link/login.hpp"

#include <fmt/format.h>

#include <utility>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/config.hpp"
#include "src/client/page_roots.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/nav.hpp"
#include "src/link/refresh.hpp"
#include "src/link/ws_client.hpp"
#include "src/net/http_client.hpp"
#include "src/net/url_policy.hpp"

namespace vt::link {

using json::Json;

namespace {

constexpr std::string_view kDefaultFailure = "登录失败";

// "detail" wins when present, even when it is no text; else "message".
std::string failure_message(const Json& body) {
  if (const Json* detail = json::member(body, "detail"); detail != nullptr) {
    return detail->is_string() ? detail->get<std::string>() : std::string(kDefaultFailure);
  }
  if (const std::string* message = json::string_member(body, "message"); message != nullptr) return *message;
  return std::string(kDefaultFailure);
}

}  // namespace

std::string choose_login_base(const std::optional<std::string>& api_base, std::string_view ws_url,
                              std::string_view production) {
  if (api_base && !text::trim_unicode(*api_base).empty()) return *api_base;
  std::string derived = client::http_base_from_ws(ws_url);
  if (!text::trim_unicode(derived).empty()) return derived;
  return std::string(production);
}

Result<GatewayTokens> read_login_answer(long status, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(fmt::format("登录响应解析失败: {}", parsed.error()));
  if (status < 200 || status > 299) return fail(fmt::format("登录失败（{}）：{}", status, failure_message(*parsed)));
  GatewayTokens t{json::string_or_empty(*parsed, "token"), json::string_or_empty(*parsed, "refresh_token"),
                  json::string_or_empty(*parsed, "user_uuid")};
  if (t.token.empty()) return fail("登录响应缺少 token");
  if (auto f = token_fault(t.token); f != TokenFault::None) return fail(token_refusal("登录响应", "token", f));
  if (auto f = token_fault(t.refresh_token); f != TokenFault::None) {
    return fail(token_refusal("登录响应", "refresh_token", f));
  }
  return t;
}

boost::asio::awaitable<Result<GatewayTokens>> gateway_login(std::string base, std::string account, std::string password,
                                                            std::chrono::milliseconds timeout) {
  const json::GiveBackOnExit give_back;  // what the answer held
  std::string url = text::without_trailing_slashes(base) + "/api/v1/gateway/login";
  log::info(client::target::pair, "[login] 账号密码登录: {}", net::loggable_url(url));
  Json body{{"account", std::move(account)}, {"password", std::move(password)}};
  net::HttpClient client;
  net::HttpRequest req = net::HttpRequest::post_json(std::move(url), body, timeout);
  net::HttpResult r = co_await client.send(std::move(req));
  if (!r) co_return fail(fmt::format("登录请求失败: {}", r.error().text));
  auto tokens = read_login_answer(r->status, r->body);
  if (tokens) log::info(client::target::pair, "[login] 登录成功（user_uuid={}）", tokens->user_uuid);
  co_return tokens;
}

boost::asio::awaitable<Result<Json>> account_login(shell::AppHandle app, std::string account, std::string password,
                                                   std::optional<std::string> api_base) {
  std::string ws_url;
  {
    auto cfg = co_await client::client_config().lock();
    ws_url = cfg->ws_url;
  }
  std::string base = choose_login_base(api_base, ws_url, client::production_origin());
  // The page supplies the base: it may carry user information or a query.
  log::info(client::target::lib, "[login] 登录（base={} account={}）", net::loggable_url(base), account);

  auto tokens = co_await gateway_login(base, std::move(account), std::move(password));
  if (!tokens) co_return fail(tokens.error());

  bool ready = false;
  {
    auto cfg = co_await client::client_config().lock();
    cfg->token = tokens->token;
    cfg->refresh_token = tokens->refresh_token;
    Status saved = client::save_config_file(*cfg, client::config_path());
    // The session must not go on with the old tokens, saved or not.
    end_session_for_config_change();
    if (!saved) co_return fail(saved.error());
    client::register_page_roots(*cfg);
    log::info(client::target::lib, "[login] 登录成功 user_uuid={}", tokens->user_uuid);
    ready = cfg->ready();
  }

  co_await check_and_navigate(app, base, tokens->token);
  co_return Json{{"api_base", base},
                 {"ready", ready},
                 {"success", true},
                 {"token", tokens->token},
                 {"user_uuid", tokens->user_uuid}};
}

boost::asio::awaitable<Result<Json>> logout() {
  auto cfg = co_await client::client_config().lock();
  cfg->token.clear();
  cfg->refresh_token.clear();
  Status saved = client::save_config_file(*cfg, client::config_path());
  end_session_for_config_change();
  if (!saved) co_return fail(saved.error());
  log::info(client::target::lib, "[logout] 已退出登录");
  co_return Json{{"success", true}};
}

boost::asio::awaitable<client::Reply> cmd_login(client::CommandCall call) {
  auto account = call.args.text("account");
  if (!account) co_return fail(account.error());
  auto password = call.args.text("password");
  if (!password) co_return fail(password.error());
  auto api_base = call.args.optional_text("apiBase");
  if (!api_base) co_return fail(api_base.error());
  co_return co_await account_login(call.app, std::move(*account), std::move(*password), std::move(*api_base));
}

boost::asio::awaitable<client::Reply> cmd_logout(client::CommandCall) { co_return co_await logout(); }

}  // namespace vt::link
