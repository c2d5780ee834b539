#pragma once
// vt_download_file {url, name, token, page, ws}: one file fetched with the
// page's bearer token, then saved where the user picks in a save dialog.
//
// The order is fixed: check the arguments, fetch the whole body, and only
// then ask. A failed fetch opens no dialog; a cancelled dialog drops the
// bytes and writes nothing. Redirects are followed under the HTTP client's
// Follow policy (http and https only, the token never carried to another
// scheme, host or port). The token reaches no log line and no reply.
//
// Thread rules: the command is an async row; the fetch runs on the blocking
// pool, the dialog on the desktop services, and the task waits for both.
// Calls are independent; several may run at once, each with its dialog.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/client/command_call.hpp"

namespace vt::records {

// The whole transfer, from sending until the end of the body.
inline constexpr std::chrono::seconds kDownloadTimeout{180};
// The body is held whole in memory until the dialog answers; past this the
// download fails instead of exhausting the client's memory.
inline constexpr std::size_t kDownloadMaxBytes = std::size_t{512} << 20;

// The suggested file name: `name` after its last '/', trimmed; "download"
// when that is empty. Backslashes are not separators.
std::string download_file_name(std::string_view name);

// The folder the dialog should start in, before the existence check: `root`
// as registered, or, for a plain folder name `ws` (no '/', '\' or ".."),
// that name beside the root (a root right under a drive letter keeps the
// name inside it). `root` must not be empty.
std::string download_start_candidate(std::string_view root, std::string_view ws);

// The candidate when it exists and is a folder (links followed); none when
// `root` is empty or the candidate is no folder.
std::optional<std::filesystem::path> download_start_folder(std::string_view root, std::string_view ws);

// A token goes into the Authorization header exactly as given; one holding a
// control character (CR, LF, NUL, tab, DEL, ...) is refused before any request.
bool download_token_ok(std::string_view token);

boost::asio::awaitable<client::Reply> cmd_vt_download_file(client::CommandCall call);

}  // namespace vt::records
