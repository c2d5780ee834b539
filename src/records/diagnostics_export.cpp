#include "src/records/diagnostics_export.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit.hpp"
#include "src/records/data_folder.hpp"
#include "src/records/vt_usage.hpp"

namespace vt::records {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint32_t kDefaultDays = 7;
constexpr std::uint32_t kMaxDays = 3650;
constexpr std::uint64_t kTailAsked = 2000;
constexpr std::size_t kTailKept = 500;
// What of an engine output line a support engineer needs; the rest may be
// the user's conversation.
constexpr std::size_t kEngineLineKeep = 200;
constexpr std::string_view kMask = "***";
constexpr std::string_view kCut = "…[已裁剪]";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

using text::path_text;

void write_json(const platform::ConfinedDir& package, std::string_view name, const Json& value) {
  (void)package.replace_file(name, json::dump(value, 2), platform::kOwnerOnlyFile);  // best effort
}

bool word_start(std::string_view s, std::size_t at) {
  if (at == 0) return true;
  const unsigned char c = static_cast<unsigned char>(s[at - 1]);
  return !std::isalnum(c) && c != '_';
}

bool ends_value(char c) {
  return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' || c == ';' || c == ')' ||
         c == '}' || c == ']' || c == '<' || c == '>';
}

// `word` (lower case) at `at`, in any case.
bool word_at(std::string_view s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[at + k])) != word[k]) return false;
  }
  return true;
}

std::size_t skip_blanks(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// The quote at `at`: `"`, `'`, or `\"` of JSON quoted inside JSON; empty when none.
std::string_view quote_at(std::string_view s, std::size_t at) {
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) return s.substr(at, 1);
  if (at + 1 < s.size() && s[at] == '\\' && s[at + 1] == '"') return s.substr(at, 2);
  return {};
}

// Appends the mask for the value at `at` (its opening quote kept) and
// returns where the value ends; a quoted value ends at its closing quote.
std::size_t mask_value_at(std::string_view s, std::size_t at, std::string& out) {
  std::size_t end = at;
  if (std::string_view quote = quote_at(s, at); !quote.empty()) {
    out.append(quote);
    end = at += quote.size();
    if (quote == "\"") {
      while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
      end = std::min(end, s.size());
    } else {
      end = std::min(s.find(quote, at), s.size());
    }
  } else {
    while (end < s.size() && !ends_value(s[end])) ++end;
  }
  if (end > at) out.append(kMask);
  return end;
}

struct SecretName {
  std::string_view name;
  bool field;  // also "name: value" and "\"name\": value", not only "name=value"
};

constexpr SecretName kSecretNames[] = {
    {"access_token", true},
    {"refresh_token", true},
    {"id_token", true},
    {"client_secret", true},
    {"password", true},
    {"api_key", true},
    {"token", true},
    {"key", false},
    {"code", false},
    // Signed addresses: the signature grants the access, the credential names the key.
    {"signature", false},
    {"sig", false},
    {"credential", false},
};

// Where the value of `n` starts when the name stands at `at`.
std::optional<std::size_t> value_start(std::string_view s, std::size_t at, const SecretName& n) {
  if (!word_at(s, at, n.name)) return std::nullopt;
  std::size_t i = at + n.name.size();
  if (i < s.size() && s[i] == '=') return i + 1;
  if (!n.field) return std::nullopt;
  i = skip_blanks(s, i + quote_at(s, i).size());
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return skip_blanks(s, i + 1);
}

// Masks the value of each secret parameter or field whose name starts a word.
std::string mask_parameters(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    std::optional<std::size_t> at;
    if (word_start(line, i)) {
      for (const SecretName& n : kSecretNames) {
        if ((at = value_start(line, i, n))) break;
      }
    }
    if (!at) {
      out.push_back(line[i++]);
      continue;
    }
    out.append(line.substr(i, *at - i));
    i = mask_value_at(line, *at, out);
  }
  return out;
}

// Masks the credential of each Authorization header or field and keeps its
// scheme word: "Authorization: Basic ***", "\"authorization\":\"Digest ***".
std::string mask_authorization(std::string_view line) {
  constexpr std::string_view kName = "authorization";
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = std::string_view::npos;
    if (word_start(line, i) && word_at(line, i, kName)) {
      const std::size_t after = i + kName.size();
      const std::size_t sep = skip_blanks(line, after + quote_at(line, after).size());
      if (sep < line.size() && (line[sep] == ':' || line[sep] == '=')) j = skip_blanks(line, sep + 1);
    }
    if (j == std::string_view::npos) {
      out.push_back(line[i++]);
      continue;
    }
    j += quote_at(line, j).size();
    // The scheme word stays: it tells what kind of credential went out.
    std::size_t word = j;
    while (word < line.size() && std::isalpha(static_cast<unsigned char>(line[word]))) ++word;
    if (word > j && word < line.size() && line[word] == ' ') j = skip_blanks(line, word);
    out.append(line.substr(i, j - i));
    std::size_t end = j;
    while (end < line.size() && !ends_value(line[end])) ++end;
    if (end > j) out.append(kMask);
    i = end;
  }
  return out;
}

// The first path segment of a workspace-scheme address is a bearer token:
// "vtws://localhost/***/s/-/a.md", and the same under "vtws.localhost/".
std::string mask_workspace_tokens(std::string_view line) {
  constexpr std::string_view kScheme = "vtws://";
  constexpr std::string_view kHost = "vtws.localhost/";
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t segment = std::string_view::npos;
    if (word_start(line, i) && word_at(line, i, kScheme)) {
      std::size_t slash = i + kScheme.size();
      while (slash < line.size() && line[slash] != '/' && line[slash] != '?' && !ends_value(line[slash])) ++slash;
      if (slash < line.size() && line[slash] == '/') segment = slash + 1;
    } else if (word_start(line, i) && word_at(line, i, kHost)) {
      segment = i + kHost.size();
    }
    if (segment == std::string_view::npos) {
      out.push_back(line[i++]);
      continue;
    }
    out.append(line.substr(i, segment - i));
    std::size_t end = segment;
    while (end < line.size() && line[end] != '/' && line[end] != '?' && !ends_value(line[end])) ++end;
    // "…" is the client's own loggable form: nothing to hide.
    const std::string_view token = line.substr(segment, end - segment);
    out.append(token.empty() || token == "…" ? token : kMask);
    i = end;
  }
  return out;
}

// Masks the credential after each "Bearer ".
std::string mask_bearer(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  constexpr std::string_view kWord = "bearer ";
  while (i < line.size()) {
    bool at_word = line.size() - i >= kWord.size() && word_start(line, i);
    for (std::size_t k = 0; at_word && k < kWord.size(); ++k) {
      at_word = std::tolower(static_cast<unsigned char>(line[i + k])) == kWord[k];
    }
    if (!at_word) {
      out.push_back(line[i++]);
      continue;
    }
    out.append(line.substr(i, kWord.size()));
    i += kWord.size();
    while (i < line.size() && line[i] == ' ') out.push_back(line[i++]);
    std::size_t end = i;
    while (end < line.size() && !ends_value(line[end])) ++end;
    if (end > i) out.append(kMask);
    i = end;
  }
  return out;
}

std::string mask_secrets(std::string line, const std::vector<std::string>& secrets) {
  std::vector<std::string> sorted;
  for (const auto& s : secrets) {
    if (!s.empty()) sorted.push_back(s);
  }
  // A secret that holds another is masked whole.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : sorted) text::replace_all(line, s, kMask);
  return line;
}

// "[out] " or "[err] " where a log line's tag stands; the message's start.
std::optional<std::size_t> engine_message_start(std::string_view line) {
  for (std::string_view tag : {std::string_view(" [out] "), std::string_view(" [err] ")}) {
    const std::size_t at = line.find(tag);
    // The tag follows the timestamp, which holds no bracket.
    if (at != std::string_view::npos && line.substr(0, at).find('[') == std::string_view::npos) return at + tag.size();
  }
  return std::nullopt;
}

// The largest daily log copied; a longer one is left out.
constexpr std::size_t kMaxCopiedLogBytes = std::size_t{256} << 20;

// Regular log files only, read beneath the logs folder held open without
// following a link: a link, FIFO or folder named like a log is skipped and
// not counted, so nothing outside the folder reaches the package and no
// read blocks.
std::size_t copy_logs(const client::DataDir& data, const platform::ConfinedDir& package, std::string_view cutoff,
                      const std::vector<std::string>& secrets) {
  // Beneath the data folder: a link at logs/ is refused, never copied from.
  auto logs = data.folder(client::kLogsFolder, false);
  if (!logs) return 0;
  auto names = logs->names();
  if (!names) return 0;
  if (!package.make_dirs("logs", platform::kOwnerOnlyDir)) return 0;
  auto to = package.open_dir("logs");
  if (!to) return 0;
  std::size_t copied = 0;
  for (const std::string& name : *names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    std::string digits;
    for (char c : name) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() >= 8 && std::string_view(digits).substr(0, 8) < cutoff) continue;
    auto kind = logs->info(name, false);
    if (!kind || kind->kind != platform::ItemKind::File) continue;
    auto text = logs->read_file(name, kMaxCopiedLogBytes);
    if (!text) continue;
    std::string body;
    for (std::string_view rest = *text; !rest.empty();) {
      const auto nl = rest.find('\n');
      body += redact_log_line(std::string(rest.substr(0, nl)), secrets);
      if (nl == std::string_view::npos) break;
      body.push_back('\n');
      rest.remove_prefix(nl + 1);
    }
    if (to->replace_file(name, body, platform::kOwnerOnlyFile)) ++copied;
  }
  return copied;
}

Json session_index(const client::DataDir& data) {
  Json items = Json::array();
  // Beneath the data folder: a link at runtime/ or zph-sessions/ lists nothing, a link inside counts as no file.
  if (auto folder = data.folder("runtime/zph-sessions", false)) {
    for (const std::string& name : folder->names().value_or(std::vector<std::string>{})) {
      auto info = folder->describe_entry_itself(name);
      if (!info || info->kind != platform::ItemKind::File) continue;
      items.push_back(Json{{"bytes", info->size}, {"name", text::to_valid_utf8(name)}});
    }
  }
  return Json{{"count", items.size()}, {"items", std::move(items)}};
}

std::string readme_text(const std::string& when, std::size_t log_files) {
  return fmt::format(
      "Veltrano 客户端诊断包\n"
      "生成时间：{}\n"
      "\n"
      "包含：\n"
      "  env.json                    环境与数据目录信息（无密钥）\n"
      "  logs/                       摘要日志（{} 个文件；会话正文已在写入时裁剪）\n"
      "  sessions-index.json         会话索引（仅文件名与大小，不含正文）\n"
      "  audit-client-tail.json      客户端写操作审计（最近 200 条，带哈希链）\n"
      "  audit-client-verify.json    审计链自校验结果（valid=true 表示未被篡改）\n"
      "  usage.json                  能力使用率（只有计数，无任何内容）\n"
      "  history-stats.json          文件版本历史概况\n"
      "\n"
      "\u26A0\uFE0F 本包**不含**会话正文、文件内容与任何密钥值。\n",
      when, log_files);
}

}  // namespace

std::uint32_t effective_export_days(std::optional<std::uint32_t> days) {
  if (!days) return kDefaultDays;
  return std::clamp<std::uint32_t>(*days, 1, kMaxDays);
}

Json filter_items_since(const Json& items, std::string_view cutoff) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    const Json* ts = nullptr;
    if (item.is_object()) {
      auto it = item.find("ts");
      if (it != item.end() && it->is_string()) ts = &*it;
    }
    if (ts == nullptr || std::string_view(ts->get_ref<const std::string&>()) >= cutoff) out.push_back(item);
  }
  return out;
}

std::string redact_log_line(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out =
      mask_secrets(mask_parameters(mask_authorization(mask_bearer(mask_workspace_tokens(line)))), secrets);
  if (auto start = engine_message_start(out)) {
    if (out.size() - *start > kEngineLineKeep) {
      // Back to the start of a character the cut would split.
      std::size_t cut = *start + kEngineLineKeep;
      while (cut > *start && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out = out.substr(0, cut) + std::string(kCut);
    }
  }
  return out;
}

Result<Json> export_diagnostics(std::optional<std::uint32_t> asked, const ExportSources& sources,
                                std::chrono::system_clock::time_point now) {
  const std::uint32_t days = effective_export_days(asked);
  const auto back = std::chrono::seconds(std::int64_t{days} * 86400);
  const std::string log_cutoff = fmt::format("{:%Y%m%d}", local_tm(now - back));
  const std::string rel = fmt::format("diagnostics/{:%Y%m%d-%H%M%S}", local_tm(now));
  // The package is made beneath the data folder: a link planted at
  // diagnostics/ is refused, and nothing is written where it points.
  auto data = client::DataDir::open_current(true);
  auto held = data ? data->folder(rel, true) : std::unexpected(data.error());
  if (!held) {
    const fs::path at = data ? data->path() : client::data_root();
    return fail("创建目录失败：" +
                client::refused_data_folder(at, data ? rel : "", held.error()).value_or(held.error().text()));
  }
  const platform::ConfinedDir& out = *held;
  const fs::path package = data->path() / rel;

  write_json(out, "env.json",
             Json{{"arch", kArch},
                  {"data", data_dir_info()},
                  {"export_days", days},
                  {"os", "linux"},
                  {"product", "Veltrano"},
                  {"version", std::string(client::kVersion)}});
  const std::size_t log_files = copy_logs(*data, out, log_cutoff, sources.secrets);
  const Json sessions = session_index(*data);
  write_json(out, "sessions-index.json", sessions);

  const std::string audit_cutoff = fmt::format("{:%Y-%m-%d}", local_tm(now - back));
  Json tail = audit_tail(kTailAsked);
  Json items =
      tail.is_object() && tail.contains("items") ? filter_items_since(tail["items"], audit_cutoff) : Json::array();
  if (items.size() > kTailKept) items.erase(items.begin() + kTailKept, items.end());
  write_json(out, "audit-client-tail.json", Json{{"count", items.size()}, {"days", days}, {"items", items}});
  write_json(out, "usage.json", build_usage_report());
  write_json(out, "audit-client-verify.json", verify_audit_chain());
  write_json(out, "history-stats.json", sources.history_stats ? sources.history_stats() : Json::object());
  (void)out.replace_file("README.txt", readme_text(fmt::format("{:%Y-%m-%d %H:%M:%S}", local_tm(now)), log_files),
                         platform::kOwnerOnlyFile);
  log::info(client::target::lib, "[diag] 诊断包已生成：{}", path_text(package));
  return Json{
      {"log_files", log_files}, {"path", path_text(package)}, {"sessions", sessions["count"]}, {"success", true}};
}

}  // namespace vt::records
