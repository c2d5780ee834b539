#include "src/updates/skill_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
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

// From this length a match inside a longer word is no chance hit of
// ordinary text but the token itself: masked there too.
constexpr std::size_t kTokenMaskedInWords = 8;

bool word_byte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The texts come from templates, addresses, the server and the client's
// descriptions; the token is sent in a header only, yet an address or a
// server's text may still repeat it, so it is masked wherever it stands.
// A short token stands where it is not part of a longer word: it would
// otherwise mask letters of every word that holds them. Any byte but an
// ASCII letter or digit ends a word, so the token next to punctuation,
// blanks or other scripts is always masked.
std::string masked(const std::string& text, std::string_view token) {
  if (token.empty()) return text;
  const bool whole_words = token.size() < kTokenMaskedInWords;
  const bool word_start = whole_words && word_byte(token.front());
  const bool word_end = whole_words && word_byte(token.back());
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    if (at < from) continue;  // inside the match masked last
    const std::size_t end = at + token.size();
    const bool glued_before = word_start && at > 0 && word_byte(text[at - 1]);
    const bool glued_after = word_end && end < text.size() && word_byte(text[end]);
    if (glued_before || glued_after) continue;
    out.append(text, from, at - from);
    out += "***";
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The skills folder made beneath the data folder first and held for the
// run: a link planted at runtime/ or on the way to the skills is refused
// before anything is fetched or pruned. The held folder, or the refusal.
Result<SkillsFolder> hold_skills_folder() {
  auto data = client::DataDir::open_current(true);
  if (!data) {
    return fail(
        fmt::format("创建下发目录失败：{}",
                    client::refused_data_folder(client::data_root(), "", data.error()).value_or(data.error().text())));
  }
  auto held = data->folder(kSkillsFolder, true);
  if (!held) {
    return fail(fmt::format(
        "创建下发目录失败：{}",
        client::refused_data_folder(data->path(), kSkillsFolder, held.error()).value_or(held.error().text())));
  }
  return SkillsFolder{std::move(*held), data->path() / std::string(kSkillsFolder)};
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
  SkillSyncReport report;
  auto folder = hold_skills_folder();
  if (folder)
    report = co_await sync_skills(std::move(*cfg), std::move(*folder));
  else
    report.error = std::move(folder.error());
  log::info(client::target::skill_sync, "{}", skills_sync_log_line(text::to_valid_utf8(dir.string()), report, token));
  co_return report.to_json();
}

}  // namespace vt::updates
