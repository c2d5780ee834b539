#pragma once
// The diagnostics package of `vt_export_diagnostics`: a new folder under
// <data root>/diagnostics/ with the environment and data folders, the
// recent daily logs (copied through a redaction filter), an index of the
// engine's session files (names and sizes only), the recent audit records
// with the chain's verification, the usage report, the history statistics
// and a fixed README. No workspace file, no session content, no token, key
// or token file ever goes into it.
//
// Thread rules: any thread; it blocks on the file system for as long as the
// export takes and takes no lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::records {

// What the package takes from outside the records folder.
struct ExportSources {
  std::function<json::Json()> history_stats;
  // Values masked wherever they appear in the copied logs (the stored
  // tokens, the exec host's token).
  std::vector<std::string> secrets;
};

// The effective number of days: none 7, 0 gives 1, at most 3650.
[[nodiscard]] std::uint32_t effective_export_days(std::optional<std::uint32_t> days);

// Items whose "ts" text is not below `cutoff` (bytewise), and items with no
// "ts" text, in order.
[[nodiscard]] json::Json filter_items_since(const json::Json& items, std::string_view cutoff);

// The copied form of one log line, with "***" for: "Bearer" credentials and
// the credential of an Authorization header or field (its scheme word
// kept); the first path segment of a vtws address (a bearer token); the
// values of the token, access_token, refresh_token, id_token, api_key,
// client_secret, password, key and code parameters and of the signature,
// sig and credential parameters of signed addresses; the values of the
// fields (`name: value`, `"name":"value"`) of the first seven names; and
// every secret. The message of an "[out]" or "[err]" line is cut to its
// first 200 bytes plus "…[已裁剪]".
[[nodiscard]] std::string redact_log_line(std::string_view line, const std::vector<std::string>& secrets);

// {"log_files", "path", "sessions", "success": true}, or "创建目录失败：{}".
[[nodiscard]] Result<json::Json> export_diagnostics(
    std::optional<std::uint32_t> days, const ExportSources& sources,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vt::records
