#include "shell/gtk/page_call.hpp"

#include "runtime/json.hpp"
#include "runtime/url.hpp"

namespace vt::shell::gtk {

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse_url(a);
  auto ub = parse_url(b);
  if (!ua || !ub || !ua->has_authority || !ub->has_authority) return false;
  if (ua->host.empty() || ub->host.empty()) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host && ua->effective_port() == ub->effective_port();
}

Result<std::string> resolve_window_url(std::string_view url, std::string_view base) {
  if (parse_url(url)) return std::string(url);
  if (url.find(':') != std::string_view::npos) return fail("invalid URL: " + std::string(url));
  if (url.starts_with('/')) url.remove_prefix(1);
  std::string out = std::string(base) + std::string(url);
  if (!parse_url(out)) return fail("invalid URL: " + out);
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

}  // namespace vt::shell::gtk
