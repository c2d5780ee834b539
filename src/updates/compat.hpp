#pragma once
// The version handshake: once per run, a few seconds after start, the
// client compares its version with the control plane's minimum (from the
// offline manifest, else the release endpoint), has the minimum confirmed by
// the sidecar's verification script, stores the outcome as CompatStatus and,
// below a confirmed minimum, shows the upgrade warning. It downloads,
// installs and blocks nothing, and never retries.
//
// Thread rules: the handshake is one task on the async runtime; the dialog's
// answer runs on whatever thread the dialog service answers on.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/core/app.hpp"
#include "src/updates/verify_script.hpp"

namespace vt::updates {

using VersionParts = std::array<std::uint32_t, 4>;

// The text before the first '-', split at '.', at most four pieces, each
// trimmed and read as an unsigned 32-bit decimal ("+" allowed); a piece
// that does not read, and a missing one, gives 0.
[[nodiscard]] VersionParts parse_version_parts(std::string_view version);

enum class CompatDecision { Ok, Below, NoLimit };

// NoLimit for a blank minimum; else the parts compared in order.
[[nodiscard]] CompatDecision compare_with_minimum(std::string_view current, std::string_view min_client);
[[nodiscard]] std::string_view decision_word(CompatDecision d);      // "ok", "below", "no_limit"
[[nodiscard]] std::string_view decision_log_name(CompatDecision d);  // "Ok", "Below", "NoLimit"

// Between double quotes, with '"', '\' and control characters escaped by a
// backslash, so a value with line breaks stays on its log line.
[[nodiscard]] std::string quoted_form(std::string_view s);

// The upgrade warning's six lines.
[[nodiscard]] std::string upgrade_message(std::string_view current, std::string_view min_client);

struct HandshakeDeps {
  Runtime* runtime = &Runtime::global();  // where the verify script starts
  std::string current;
  std::filesystem::path updates_dir;
  std::optional<VerifyPaths> verify;
  // Read when the release URL is built (the variant is settled by then).
  std::function<std::string()> variant;
  std::chrono::milliseconds http_timeout{10000};
};

// The client's own: its version, the update folder, the sidecar, the
// product variant.
[[nodiscard]] HandshakeDeps default_handshake_deps();

inline constexpr std::chrono::seconds kHandshakeDelay{4};

// Waits kHandshakeDelay on `clock`, then runs the handshake.
boost::asio::awaitable<void> version_handshake_task(shell::AppHandle app, Clock& clock = SystemClock::instance());
// The handshake itself; never fails: every failure is logged or stored.
boost::asio::awaitable<void> run_version_handshake(shell::AppHandle app, HandshakeDeps deps);

// The longest manifest text handed to the script as one argument: the
// kernel refuses a longer one (128 KiB with its terminating NUL).
inline constexpr std::size_t kMaxManifestArgBytes = 128 * 1024 - 1;

// How far the upgrade dialog's address may be trusted: a minimum the script
// confirmed vouches for its manifest's `url`; otherwise only an address of
// `required_origin` (the control plane's own; empty when none is
// configured) is opened.
struct UpgradeLinkTrust {
  std::optional<std::string> required_origin;
};

// The upgrade dialog's answer: the first button opens the trimmed `url` in
// the system browser when it is an http or https address that `trust`
// allows; anything else is dropped like a failed open (with a warning when
// the origin was the reason).
void on_upgrade_prompt_answer(const shell::AppHandle& app, const std::string& url, bool first_button,
                              const UpgradeLinkTrust& trust);

}  // namespace vt::updates
