#pragma once
// The release manifest (UpdateManifest) and the update folder.
//
// The manifest reaches the client as the update folder's manifest.json (the
// offline manifest) or as the reply of the control plane's release endpoint.
// Readers take only what they need of it: a text field counts only when it
// is a JSON string, "mandatory" only when it is the JSON value true, and a
// value that is not an object has no fields. Whatever goes on to the
// verification script is written afresh in compact form (keys in byte
// order), never the bytes that were read.
//
// Thread rules: the file readers block briefly (one small file); the
// release request is awaited on the runtime (the HTTP client runs on the
// blocking pool). Nothing here holds state.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace vt::updates {

// The manifest's field `key` when it is a JSON string, else "".
[[nodiscard]] std::string manifest_text(const json::Json& manifest, std::string_view key);
// True only for the JSON value true.
[[nodiscard]] bool manifest_flag(const json::Json& manifest, std::string_view key);
// The manifest as the verification script gets it.
[[nodiscard]] std::string compact_manifest(const json::Json& manifest);

// <update folder>/manifest.json and <update folder>/downloads.
[[nodiscard]] std::filesystem::path offline_manifest_path(const std::filesystem::path& updates_dir);
[[nodiscard]] std::filesystem::path downloads_dir(const std::filesystem::path& updates_dir);

// What reading the offline manifest gave.
struct OfflineManifest {
  enum class State { Absent, Unparsable, Read };
  State state = State::Absent;
  json::Json value;         // when Read: any JSON value
  std::string parse_error;  // when Unparsable: the reader's text
};

// The file at `path`. `require_regular` makes anything but an existing
// regular file count as absent (a folder does not count); without it the
// file is simply tried. A read failure, text that is not UTF-8 and a file
// past kMaxManifestBytes count as absent; text that is not JSON is
// Unparsable.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;  // far above any real manifest
enum class RequireRegular { No, Yes };
[[nodiscard]] OfflineManifest read_offline_manifest(const std::filesystem::path& path, RequireRegular require);

// The offline package that `manifest` names: the update folder joined with
// its "file" when that is a non-empty relative path without a ".."
// component (it stays inside the update folder); otherwise the update
// folder itself, which is never a package.
[[nodiscard]] std::filesystem::path offline_package_path(const std::filesystem::path& updates_dir,
                                                         const json::Json& manifest);

// The control plane's HTTP base from the configured ws_url, trimmed and
// without trailing "/"; "" when none is configured (or the URL is not one of
// ws, wss, http, https).
[[nodiscard]] boost::asio::awaitable<std::string> release_base();
// "{base}/api/v1/release/latest?current={current}&variant={variant}", the
// values inserted as they are.
[[nodiscard]] std::string release_url(std::string_view base, std::string_view current, std::string_view variant);

struct ReleaseFailure {
  enum class Kind { Send, Parse };
  Kind kind = Kind::Send;
  std::string text;  // the HTTP client's or the JSON reader's text
};

// GET of `url` with no added header and a limit on the whole exchange. The
// status is not examined: the body of any answer is the manifest (any JSON
// value). Send: the request could not be built or sent or no answer came in
// time; Parse: the body could not be read or is not JSON.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Json, ReleaseFailure>> fetch_release(
    std::string url, std::chrono::milliseconds timeout);

}  // namespace vt::updates
