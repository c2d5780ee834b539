#pragma once
// The client configuration: one process-wide ClientConfig behind a FIFO
// async mutex, loaded on first use from config.json. Every writer saves the
// file right after its change while still holding the lock.
//
// Lock order: a holder of the config lock may take the page-root lock, one
// AppState cell or the CloudStatus mutex; never the other way round.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/async_mutex.hpp"
#include "runtime/error.hpp"
#include "runtime/url.hpp"

namespace vt::client {

// The largest configuration file read. The client writes this file itself
// and bounds none of its members, so the cap only bounds memory: far above
// what it writes (a 16 MiB file must still load).
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{256} << 20;

struct ClientConfig {
  std::string ws_url;
  std::string token;
  std::string refresh_token;
  std::string workspace_path;
  std::unordered_map<std::string, std::string> page_roots;
  std::string variant;

  // Ready: both ws_url and token are non-empty.
  bool ready() const { return !ws_url.empty() && !token.empty(); }
};

// "wss://" + production host + "/ws".
const std::string& default_ws_url();
// "https://" + production host (no path).
const std::string& production_origin();

// <local app data>/veltrano-client/token.key, the key that protects the
// stored tokens; absent when the system names no per-user data folder.
std::optional<std::filesystem::path> token_key_path();

// <roaming app data>/veltrano-client/config.json, computed afresh.
std::filesystem::path config_path();

// Writes the whole file atomically (temporary file in the same folder,
// flushed, renamed over), mode 0600, folder 0700, tokens protected.
// Errors: "创建配置目录失败: {}" or "写入配置失败: {}".
[[nodiscard]] Status save_config_file(const ClientConfig& cfg, const std::filesystem::path& path);

// save_config_file for callers whose values stand in memory either way: a
// failure is logged with `step` (what the save was for) and the path.
void save_config_or_log(const ClientConfig& cfg, const std::filesystem::path& path, std::string_view step);

// <roaming app data>/quillon-client/config.json, the earlier release's file.
std::filesystem::path legacy_config_path();

// Where an invalid config.json is kept before anything overwrites it.
std::filesystem::path invalid_backup_path(const std::filesystem::path& config);

struct ConfigPaths {
  std::filesystem::path config;  // config.json
  std::filesystem::path legacy;  // the earlier release's config.json
};

// The loader behind client_config(), on explicit paths: legacy carry-over,
// read and parse, ws_url check, with their saves and log records. An
// invalid file is first copied to invalid_backup_path (Warn record) and the
// default configuration is used. A protected token that cannot be opened
// (another key, changed bytes) loads as the empty token with a Warn record:
// its ciphertext is no bearer token. Never fails.
ClientConfig load_config_from(const ConfigPaths& paths);

// The text of config.json: strictly parsed, an object with the text keys
// ws_url, token, workspace_path (required), refresh_token, variant and the
// page_roots object of texts. Tokens come out as stored (protected or plain).
[[nodiscard]] Result<ClientConfig> parse_config_text(std::string_view text);
// The file's text for `cfg`, its tokens written as they are in it.
std::string config_text(const ClientConfig& cfg);

// The default configuration: default_ws_url(), every other field empty.
ClientConfig default_config();

// The control plane's HTTP base for a ws_url:
// wss://H/ws -> https://H, ws://H:1/ws/ -> http://H:1, https://H/x/ -> https://H/x;
// anything else -> "".
[[nodiscard]] std::string http_base_from_ws(std::string_view url);

// The shared instance; the first call loads it (concurrent first callers
// wait). Lock it with co_await client_config().lock() on the runtime, or
// lock_blocking() on the main thread.
AsyncCell<ClientConfig>& client_config();

}  // namespace vt::client
