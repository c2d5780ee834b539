#include "src/updates/compat.hpp"

#include <fmt/format.h>

#include <utility>

#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/product.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/status_holders.hpp"
#include "src/updates/release.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::updates {

using json::Json;

namespace {

std::optional<std::uint32_t> read_part(std::string_view piece) {
  std::string_view s = text::trim_unicode(piece);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

VersionParts parse_version_parts(std::string_view version) {
  VersionParts parts{0, 0, 0, 0};
  std::string_view s = version.substr(0, version.find('-'));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = s.find('.');
    parts[i] = read_part(s.substr(0, dot)).value_or(0);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

CompatDecision compare_with_minimum(std::string_view current, std::string_view min_client) {
  const std::string_view min = text::trim_unicode(min_client);
  if (min.empty()) return CompatDecision::NoLimit;
  const VersionParts own = parse_version_parts(current);
  const VersionParts req = parse_version_parts(min);
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i] != req[i]) return own[i] < req[i] ? CompatDecision::Below : CompatDecision::Ok;
  }
  return CompatDecision::Ok;
}

std::string_view decision_word(CompatDecision d) {
  switch (d) {
    case CompatDecision::Ok:
      return "ok";
    case CompatDecision::Below:
      return "below";
    case CompatDecision::NoLimit:
      return "no_limit";
  }
  return "no_limit";
}

std::string_view decision_log_name(CompatDecision d) {
  switch (d) {
    case CompatDecision::Ok:
      return "Ok";
    case CompatDecision::Below:
      return "Below";
    case CompatDecision::NoLimit:
      return "NoLimit";
  }
  return "NoLimit";
}

std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) are line breaks to some readers.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string upgrade_message(std::string_view current, std::string_view min_client) {
  return fmt::format(
      "客户端版本过低\n\n当前版本：{}\n云端要求最低：{}"
      "\n\n低于最低版本的客户端可能出现功能异常（表现为\"功能时有时无\"），建议立即升级。",
      current, min_client);
}

HandshakeDeps default_handshake_deps() {
  HandshakeDeps d;
  d.current = std::string(client::kVersion);
  d.updates_dir = workspace::updates_dir();
  d.verify = sidecar_verify_paths();
  d.variant = [] { return client::product_variant().variant; };
  return d;
}

boost::asio::awaitable<void> version_handshake_task(shell::AppHandle app, Clock& clock) {
  co_await clock.sleep_for(kHandshakeDelay);
  co_await run_version_handshake(std::move(app), default_handshake_deps());
}

namespace {

struct Obtained {
  std::optional<Json> manifest;
  std::string source = "none";
  std::string error;
};

boost::asio::awaitable<Obtained> obtain_manifest(const HandshakeDeps& deps) {
  Obtained got;
  OfflineManifest offline = read_offline_manifest(offline_manifest_path(deps.updates_dir), RequireRegular::Yes);
  if (offline.state == OfflineManifest::State::Read) {
    got.manifest = std::move(offline.value);
    got.source = "offline";
    co_return got;
  }
  const std::string base = co_await release_base();
  if (base.empty()) {
    got.error = "未配置控制面地址";
    co_return got;
  }
  const std::string variant = deps.variant ? deps.variant() : std::string("saas");
  auto fetched = co_await fetch_release(release_url(base, deps.current, variant), deps.http_timeout);
  if (!fetched) {
    got.error = fetched.error().kind == ReleaseFailure::Kind::Send ? "网络不可达: " + fetched.error().text
                                                                   : "清单解析失败: " + fetched.error().text;
    co_return got;
  }
  got.manifest = std::move(*fetched);
  got.source = "online";
  co_return got;
}

enum class MinimumCheck { Confirmed, Refused, CannotRun };

// What the script says of the minimum; CannotRun when it cannot say.
boost::asio::awaitable<MinimumCheck> verify_minimum(const HandshakeDeps& deps, const Json& manifest) {
  std::string text = compact_manifest(manifest);
  // Too large to be handed over, it can never be confirmed: that is a
  // refusal, not a script that failed to run.
  if (text.size() > kMaxManifestArgBytes) {
    log::warn(client::target::compat, "[compat] 发布清单过大（{} 字节），无法交给验签脚本 ⇒ 视为未确认", text.size());
    co_return MinimumCheck::Refused;
  }
  VerifyTexts texts{"sidecar 未初始化（无法验签）", "验签脚本缺失：{}", "执行失败：{}", "输出不可解析：{}（{}）"};
  std::vector<std::string> args{"--check-manifest", "--manifest-json", std::move(text)};
  auto run = run_verify_script(*deps.runtime, deps.verify, std::move(args), std::move(texts));
  Result<Json> verdict = co_await std::move(run);
  if (!verdict) {
    log::warn(client::target::compat, "[compat] min_client 验签不可用，退回仅提示：{}", verdict.error());
    co_return MinimumCheck::CannotRun;
  }
  const bool trusted = verdict->is_object() && verdict->contains("min_client_trusted") &&
                       (*verdict)["min_client_trusted"].is_boolean() && (*verdict)["min_client_trusted"].get<bool>();
  co_return trusted ? MinimumCheck::Confirmed : MinimumCheck::Refused;
}

// The origin an unconfirmed download address must have: the control
// plane's own; empty when none is configured (then nothing opens).
boost::asio::awaitable<std::string> control_plane_origin() {
  const std::string base = co_await release_base();
  auto parsed = parse_web_url(base);
  co_return parsed ? parsed->origin() : std::string();
}

void show_upgrade_dialog(const shell::AppHandle& app, const std::string& current, const std::string& min_client,
                         std::string url, UpgradeLinkTrust trust) {
  shell::MessageDialog dialog;
  dialog.title = "Veltrano · 需要升级客户端";
  dialog.kind = shell::MessageKind::Warning;
  dialog.message = upgrade_message(current, min_client);
  dialog.buttons = {"打开下载页", "仍要继续"};
  app.services().message(std::move(dialog),
                         [app, url = std::move(url), trust = std::move(trust)](std::optional<std::size_t> pressed) {
                           on_upgrade_prompt_answer(app, url, pressed == std::size_t{0}, trust);
                         });
}

}  // namespace

boost::asio::awaitable<void> run_version_handshake(shell::AppHandle app, HandshakeDeps deps) {
  Obtained got = co_await obtain_manifest(deps);
  if (!got.manifest) {
    log::warn(client::target::compat, "[compat] 版本握手跳过（{}）：{}", got.source, got.error);
    records::store_compat_status(Json{{"checked", true},
                                      {"decision", "unknown"},
                                      {"current", deps.current},
                                      {"source", got.source},
                                      {"error", got.error}});
    co_return;
  }
  const Json& manifest = *got.manifest;
  const std::string min_client = manifest_text(manifest, "min_client");
  const std::string latest = manifest_text(manifest, "latest");
  std::string url = manifest_text(manifest, "url");

  const CompatDecision decision = compare_with_minimum(deps.current, min_client);
  MinimumCheck check = MinimumCheck::Confirmed;
  if (!text::trim_unicode(min_client).empty()) check = co_await verify_minimum(deps, manifest);
  // A script that cannot run still lets the warning through; what was never
  // confirmed only ever sends the user to the control plane's own origin.
  const bool verified = check != MinimumCheck::Refused;

  log::info(client::target::compat,
            "[compat] 版本握手：current={} min_client={} verified={} latest={} source={} decision={}", deps.current,
            quoted_form(min_client), verified ? "true" : "false", quoted_form(latest), got.source,
            decision_log_name(decision));
  records::store_compat_status(Json{{"checked", true},
                                    {"decision", decision_word(decision)},
                                    {"current", deps.current},
                                    {"min_client", min_client},
                                    {"latest", latest},
                                    {"min_client_verified", verified},
                                    {"source", got.source},
                                    {"error", ""}});
  if (decision != CompatDecision::Below) co_return;
  if (!verified) {
    log::warn(client::target::compat, "[compat] 云端 min_client={} 未通过第二签名校验 ⇒ 忽略，不做升级提示",
              quoted_form(min_client));
    co_return;
  }
  client::log_append(
      "sys", fmt::format("[版本握手] 客户端 {} 低于云端要求的最低版本 {} —— 已提示用户升级（该版本可能出现功能异常）",
                         deps.current, min_client));
  UpgradeLinkTrust trust;
  if (check != MinimumCheck::Confirmed) trust.required_origin = co_await control_plane_origin();
  show_upgrade_dialog(app, deps.current, min_client, std::move(url), std::move(trust));
}

void on_upgrade_prompt_answer(const shell::AppHandle& app, const std::string& url, bool first_button,
                              const UpgradeLinkTrust& trust) {
  if (!first_button) return;
  const std::string_view trimmed = text::trim_unicode(url);
  if (trimmed.empty()) return;
  auto parsed = parse_web_url(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return;
  if (trust.required_origin && (trust.required_origin->empty() || parsed->origin() != *trust.required_origin)) {
    log::warn(client::target::compat, "[compat] 最低版本未经验签确认，下载页地址不是控制面自己的地址 ⇒ 不打开");
    return;
  }
  (void)app.services().open_url(std::string(trimmed));
}

}  // namespace vt::updates
