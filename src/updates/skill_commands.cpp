#include "src/updates/skill_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"

namespace vt::updates {

namespace asio = boost::asio;
using json::Json;

namespace {

constexpr std::string_view kCommand = "skills_sync";
constexpr std::string_view kConfigArg = "cfg";

// Runs of the command, one at a time.
AsyncMutex& skills_sync_lock() {
  static AsyncMutex lock;
  return lock;
}

// A list as the log has always shown it: Array [String("a"), String("b")].
std::string list_form(const std::vector<std::string>& names) {
  std::string out = "Array [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("String({})", json::dump(Json(names[i])));
  }
  return out + "]";
}

// The texts come from templates, addresses, the server and the client's
// descriptions; the token is sent in a header only, yet an address or a
// server's text may still repeat it, so it is masked wherever it appears.
std::string masked(std::string text, std::string_view token) {
  vt::text::replace_all(text, token, "***");
  return text;
}

}  // namespace

std::string skills_sync_log_line(const std::string& base, const SkillSyncReport& report, std::string_view token) {
  const std::string t(text::trim_unicode(token));
  return fmt::format("[skills_sync] base={} ok={} version={} fetched={} pruned={} err={}", base, report.ok,
                     json::dump(Json(masked(report.version, t))), list_form(report.fetched), list_form(report.pruned),
                     json::dump(Json(masked(report.error, t))));
}

asio::awaitable<client::Reply> cmd_skills_sync(client::CommandCall call) {
  auto raw = call.args.optional_value(kConfigArg);
  if (!raw) co_return fail(raw.error());
  if (!*raw)
    co_return fail(client::invalid_args_text(kConfigArg, kCommand, client::missing_key_reason(kCommand, kConfigArg)));
  auto cfg = read_skill_sync_config(**raw);
  if (!cfg) co_return fail(client::invalid_args_text(kConfigArg, kCommand, cfg.error()));

  AsyncMutex::Guard guard = co_await skills_sync_lock().lock();
  const std::filesystem::path dir = skills_dir();
  const std::string token = cfg->token;
  SkillSyncReport report = co_await sync_skills(std::move(*cfg), dir);
  log::info(client::target::skill_sync, "{}", skills_sync_log_line(text::to_valid_utf8(dir.string()), report, token));
  co_return report.to_json();
}

}  // namespace vt::updates
