#include "shell/core/page_call.hpp"

#include "runtime/json.hpp"
#include "runtime/url.hpp"

namespace vt::shell {

bool same_origin(std::string_view a, std::string_view b) {
  // Both come from the web view: the page's own href and what it committed.
  auto ua = parse_web_url(a);
  auto ub = parse_web_url(b);
  if (!ua || !ub || !ua->has_authority || !ub->has_authority) return false;
  // Credentials in a page address are never ours: such a page speaks for no origin.
  if (ua->has_userinfo || ub->has_userinfo) return false;
  if (ua->host.empty() || ub->host.empty()) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host && ua->effective_port() == ub->effective_port();
}

namespace {
// What a web view loads: the strict form (any scheme), or a web address in
// the form the web view itself writes ("?a[]=1").
bool loadable(std::string_view url) { return parse_url(url) || parse_web_url(url); }
}  // namespace

Result<std::string> resolve_window_url(std::string_view url, std::string_view base) {
  if (loadable(url)) return std::string(url);
  if (url.find(':') != std::string_view::npos) return fail("invalid URL: " + std::string(url));
  if (url.starts_with('/')) url.remove_prefix(1);
  std::string out = std::string(base) + std::string(url);
  if (!loadable(out)) return fail("invalid URL: " + out);
  return out;
}

Result<RelayMessage> parse_relay_message(std::string_view text) {
  auto j = json::parse(text);
  if (!j || !j->is_object()) return fail("invalid IPC message");
  auto href = j->find("href");
  auto command = j->find("command");
  if (href == j->end() || !href->is_string() || command == j->end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return fail("invalid IPC message");
  }
  RelayMessage m{href->get<std::string>(), command->get<std::string>(), Json::object()};
  if (auto args = j->find("args"); args != j->end() && !args->is_null()) {
    if (!args->is_object()) return fail("invalid args for " + m.command + ": expected an object");
    m.args = std::move(*args);
  }
  return m;
}

std::string reply_envelope(bool ok, const Json& value) {
  Json env = Json::object();
  env["ok"] = ok;
  env[ok ? "value" : "error"] = value;
  return json::dump(env);
}

}  // namespace vt::shell
