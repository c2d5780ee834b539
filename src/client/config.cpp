#include "src/client/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/atomic_file.hpp"
#include "platform/data_protect.hpp"
#include "platform/known_folders.hpp"
#include "platform/small_file.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/vt_log.hpp"
#include "src/net/url_policy.hpp"

namespace vt::client {

namespace fs = std::filesystem;

namespace {

fs::path roaming_base() { return platform::roaming_app_data_dir().value_or(fs::path(".")); }

struct ReadText {
  std::optional<std::string> text;
  std::string error;  // set when the file exists but cannot be read
};

ReadText read_text(const fs::path& path) {
  // Regular files only and never blocking: a FIFO planted at the name
  // fails at once instead of holding the start.
  auto text = platform::read_small_file(path.string(), kMaxConfigFileBytes);
  if (text) return {std::move(*text), {}};
  if (text.error().err == ENOENT) return {};
  if (text.error().err == EINVAL || text.error().err == EISDIR) return {std::nullopt, "不是普通文件"};
  return {std::nullopt, text.error().text()};
}

// The JSON reader's message may quote the text around the fault, which can
// be a token; only its position and duplicate-key names reach the log.
std::string safe_reason(const std::string& reader_error) {
  if (reader_error.starts_with("duplicate key") || reader_error.starts_with("nesting deeper") ||
      reader_error.starts_with("byte-order mark")) {
    return reader_error;
  }
  if (auto at = reader_error.find("at line "); at != std::string::npos) {
    auto end = reader_error.find(':', at);
    return fmt::format("JSON 语法错误（{}）", reader_error.substr(at, end == std::string::npos ? end : end - at));
  }
  return "JSON 语法错误";
}

Status read_text_field(const json::Json& obj, const char* key, std::string& out, bool required) {
  const json::Json* v = json::member(obj, key);
  if (v == nullptr) {
    if (required) return fail(fmt::format("缺少键 {}", key));
    return {};
  }
  if (!v->is_string()) return fail(fmt::format("键 {} 不是文本", key));
  out = v->get<std::string>();
  return {};
}

// A protected value that will not open is dropped, not used: its
// ciphertext is no bearer token, and sending it would leak it to the peer.
void open_tokens(ClientConfig& c) {
  std::optional<Result<platform::protect::DataProtector>> protector;
  auto open_one = [&](std::string& value, std::string_view field) {
    if (value.empty() || !platform::protect::is_protected_form(value))
      return;  // empty, or a plain token of an earlier release
    if (!protector) {
      auto key = token_key_path();
      if (key)
        protector.emplace(platform::protect::DataProtector::open_existing(*key));
      else
        protector.emplace(fail("没有存放令牌密钥的用户数据目录"));
    }
    Result<std::string> plain = *protector ? (*protector)->unprotect(value) : fail((*protector).error());
    if (plain) {
      value = std::move(*plain);
    } else {
      log::warn(target::config, "[config] {} 无法解开（{}），按空令牌处理", field, plain.error());
      value.clear();
    }
  };
  open_one(c.token, "token");
  open_one(c.refresh_token, "refresh_token");
}

Result<std::string> render_config(const ClientConfig& cfg) {
  std::optional<platform::protect::DataProtector> protector;
  auto seal = [&](const std::string& plain) -> Result<std::string> {
    if (plain.empty()) return std::string();
    if (!protector) {
      auto key = token_key_path();
      if (!key) return fail("没有存放令牌密钥的用户数据目录");
      auto p = platform::protect::DataProtector::open_or_create(*key);
      if (!p) return std::unexpected(p.error());
      protector.emplace(std::move(*p));
    }
    return protector->protect(plain);
  };
  auto token = seal(cfg.token);
  if (!token) return std::unexpected(token.error());
  auto refresh = seal(cfg.refresh_token);
  if (!refresh) return std::unexpected(refresh.error());

  ClientConfig sealed = cfg;
  sealed.token = std::move(*token);
  sealed.refresh_token = std::move(*refresh);
  return config_text(sealed);
}

void keep_invalid_copy(const fs::path& config, const std::string& text, const std::string& reason) {
  fs::path backup = invalid_backup_path(config);
  if (auto w = platform::write_file_atomic(backup, text, platform::kOwnerOnlyFile); !w) {
    log::warn(target::config, "[config] {} 无效（{}），使用默认配置；另存副本失败：{}", config.string(), reason,
              w.error().describe());
    return;
  }
  log::warn(target::config, "[config] {} 无效（{}），已另存为 {}，使用默认配置", config.string(), reason,
            backup.string());
}

void carry_over_legacy(const ConfigPaths& paths) {
  auto legacy = read_text(paths.legacy);
  if (!legacy.text) return;
  auto parsed = parse_config_text(*legacy.text);
  if (!parsed || parsed->ws_url != default_ws_url()) return;
  open_tokens(*parsed);
  log::info(target::config, "[config] 迁移旧 Veltrano 配置 {} → {}", paths.legacy.string(), paths.config.string());
  save_config_or_log(*parsed, paths.config, "迁移旧配置");
}

}  // namespace

Result<ClientConfig> parse_config_text(std::string_view text) {
  auto j = json::parse_strict(text);
  if (!j) return fail(safe_reason(j.error()));
  if (!j->is_object()) return fail("顶层不是对象");
  ClientConfig c;
  for (auto [key, field, required] :
       {std::tuple{"ws_url", &c.ws_url, true}, std::tuple{"token", &c.token, true},
        std::tuple{"refresh_token", &c.refresh_token, false}, std::tuple{"workspace_path", &c.workspace_path, true},
        std::tuple{"variant", &c.variant, false}}) {
    if (auto r = read_text_field(*j, key, *field, required); !r) return std::unexpected(r.error());
  }
  if (auto it = j->find("page_roots"); it != j->end()) {
    if (!it->is_object()) return fail("键 page_roots 不是对象");
    for (const auto& [page, root] : it->items()) {
      if (!root.is_string()) return fail("page_roots 的值不是文本");
      c.page_roots.emplace(page, root.get<std::string>());
    }
  }
  return c;
}

std::string config_text(const ClientConfig& cfg) {
  json::OrderedJson roots = json::OrderedJson::object();
  for (const auto& [page, root] : cfg.page_roots) roots[page] = root;
  json::OrderedJson j = json::OrderedJson::object();
  j["ws_url"] = cfg.ws_url;
  j["token"] = cfg.token;
  j["refresh_token"] = cfg.refresh_token;
  j["workspace_path"] = cfg.workspace_path;
  j["page_roots"] = std::move(roots);
  j["variant"] = cfg.variant;
  return json::dump(j, 2);
}

const std::string& default_ws_url() {
  static const std::string url = fmt::format("wss://{}/ws", kProductionHost);
  return url;
}

const std::string& production_origin() {
  static const std::string origin = fmt::format("https://{}", kProductionHost);
  return origin;
}

std::optional<fs::path> token_key_path() {
  auto base = platform::local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "veltrano-client" / "token.key";
}

fs::path config_path() { return roaming_base() / "veltrano-client" / "config.json"; }

fs::path legacy_config_path() { return roaming_base() / "quillon-client" / "config.json"; }

fs::path invalid_backup_path(const fs::path& config) {
  fs::path p = config;
  p += ".invalid";
  return p;
}

ClientConfig default_config() {
  ClientConfig c;
  c.ws_url = default_ws_url();
  return c;
}

Status save_config_file(const ClientConfig& cfg, const fs::path& path) {
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto d = platform::create_dirs(dir, platform::kOwnerOnlyDir); !d) {
      return fail("创建配置目录失败: " + d.error().text());
    }
  }
  auto body = render_config(cfg);
  if (!body) return fail("写入配置失败: " + body.error());
  if (auto w = platform::write_file_atomic(path, *body, platform::kOwnerOnlyFile); !w) {
    return fail("写入配置失败: " + w.error().text());
  }
  return {};
}

void save_config_or_log(const ClientConfig& cfg, const fs::path& path, std::string_view step) {
  if (auto s = save_config_file(cfg, path); !s) {
    log::warn(target::config, "[config] {}：保存 {} 失败（{}），内存中的值照常使用", step, path.string(), s.error());
  }
}

ClientConfig load_config_from(const ConfigPaths& paths) {
  // Leftovers of a save killed between write and rename hold the protected
  // tokens; the folder may be wider than ours from an earlier release.
  if (std::size_t n = platform::remove_stale_temporaries(paths.config); n > 0) {
    log::info(target::config, "[config] 已清理 {} 个中断保存留下的临时文件", n);
  }
  if (auto r = platform::restrict_dir(paths.config.parent_path()); !r) {
    log::warn(target::config, "[config] 收紧配置目录权限失败: {}", r.error().text());
  }
  std::error_code ec;
  auto st = fs::status(paths.config, ec);
  if (ec || st.type() == fs::file_type::not_found) carry_over_legacy(paths);

  auto read = read_text(paths.config);
  if (!read.text) {
    if (!read.error.empty()) {
      log::warn(target::config, "[config] 无法读取 {}（{}），使用默认配置", paths.config.string(), read.error);
    }
    return default_config();
  }
  auto parsed = parse_config_text(*read.text);
  if (!parsed) {
    keep_invalid_copy(paths.config, *read.text, parsed.error());
    return default_config();
  }
  ClientConfig cfg = std::move(*parsed);

  // Tokens are opened only for a URL that is kept: a reset drops them anyway.
  if (cfg.ws_url == default_ws_url()) {
    open_tokens(cfg);
    return cfg;
  }
  if (net::is_loopback_url(cfg.ws_url)) {
    log::warn(target::config, "[config] 使用**本机回环**地址 {}（联调模式，非生产）", net::loggable_url(cfg.ws_url));
    open_tokens(cfg);
    return cfg;
  }
  log::info(target::config, "[config] ws_url 由 {} 迁移为内置 {}（本产品目录，重置登录态）",
            net::loggable_url(cfg.ws_url), default_ws_url());
  cfg.ws_url = default_ws_url();
  cfg.token.clear();
  cfg.refresh_token.clear();
  save_config_or_log(cfg, paths.config, "重置登录态");
  return cfg;
}

AsyncCell<ClientConfig>& client_config() {
  // A function-local static: one load even when first callers race.
  static AsyncCell<ClientConfig> cell(load_config_from(ConfigPaths{config_path(), legacy_config_path()}));
  return cell;
}

std::string http_base_from_ws(std::string_view url) {
  std::string_view s = text::trim_unicode(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto host_of = [](std::string_view rest) { return rest.substr(0, rest.find('/')); };
  if (s.starts_with("wss://")) return "https://" + std::string(host_of(s.substr(6)));
  if (s.starts_with("ws://")) return "http://" + std::string(host_of(s.substr(5)));
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return {};
}

}  // namespace vt::client
